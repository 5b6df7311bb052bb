#pragma once

#include <type_traits>

// A command to the ANT thread or its reply: a fixed-size record that
// crosses the queue between threads of this process as its raw memory
// image. The body depends on the type; bytes a type does not list are not
// interpreted.
struct SAntInternalMsg {
  enum EType {
    eInit = 0,          // caller to thread: port wanted, enable local connections
    eConnect = 1,       // caller to thread: fd, peer id, token, handshake server
    eUnused = 2,        // ignored by the thread
    eSetID = 3,         // caller to thread: this node's Ant id
    eSetPriority = 4,   // caller to thread: fd, priority
    eDoneInit = 5,      // thread to caller: the port bound
    eDoneConnect = 6,   // thread to caller: the fd of the connect answered
    eInitFailed = 7,    // thread to caller: no UDP port could be bound
  };

  struct Init {
    unsigned short port;
    bool enableLocal;
  };
  struct Connect {
    int fd;
    unsigned int peerID;
    unsigned long long token;
    unsigned int hsIP;  // host order
    unsigned short hsPort;
  };
  struct SetID {
    unsigned int id;
  };
  struct SetPriority {
    int fd;
    int priority;
  };
  struct DoneInit {
    int port;
  };
  struct DoneConnect {
    int fd;
  };

  int type = eUnused;
  union Body {
    Init init;
    Connect connect;
    SetID setID;
    SetPriority setPriority;
    DoneInit doneInit;
    DoneConnect doneConnect;
  } body{};
};

static_assert(sizeof(SAntInternalMsg) == 32, "the command record is 32 bytes");
static_assert(std::is_trivially_copyable<SAntInternalMsg>::value,
              "records cross threads as raw bytes");
