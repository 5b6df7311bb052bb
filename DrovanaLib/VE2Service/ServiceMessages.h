/*
 * Defines the payloads a client exchanges with the message service: login and logout, keep-alives,
 * node lists, connection set-up, mail, online files, contact info and notifications. The sender
 * fills a body and writes it behind a header carrying its kCommand; the receiver uses the command
 * to pick the class to read into. The STI_SERIALIZABLE list fixes the byte order, so changing the
 * order or type of a listed member changes the format for both ends. Requests and replies are
 * separate classes with commands of their own, such as 1 and 2 for login.
 */
#pragma once

// The bodies of the messages exchanged with the message service. Each class
// holds exactly its wire members, in wire order, serialised with the member
// list (no tags, no padding). kCommand is the command id the body travels
// under. Plain values, used by the thread that builds or reads them.

#include <string>

#include "VE2Service/MessageHeader.h"
#include "sti/Address.h"
#include "sti/MemberList.h"
#include "sti/arrayx.h"

// Sixteen bytes, used for users and files alike, so the compiler cannot catch one passed for the
// other.
typedef sti::arrayx<unsigned char, 16ul> CServiceUID;

// Server types the client addresses (each with server id 0xfffc).
enum EServerType : unsigned int {
  // The values become part of addresses, so they are fixed by the protocol and are not
  // consecutive.
  eServerTypeRequests = 2,
  eServerTypeLogin = 4,
  eServerTypeLoadBalancer = 7,
  eServerTypeDisconnectLogout = 14,
};

// Answer to a connection request.
enum EConnectionReqStatus : unsigned char { eConnectionReqAccepted = 0, eConnectionReqRefused = 1 };

// Kind of a new-version notice; 3 means stop connecting.
enum EVersionUpdateType : unsigned char { eVersionUpdateStopConnecting = 3 };

// One service node.
class SSNInfo {
 public:
  // Takes 6 bytes in a message: 4 for the address, then 2 for the port.
  sti::CIPAddress IP;
  sti::CIPPort PortNo;
  STI_SERIALIZABLE(SSNInfo, IP, PortNo)
};

// Filled through the SNList pointer of CAvailableSNListReplyMsg.
typedef sti::vector<SSNInfo> CSNList;

// --- sent by the client -------------------------------------------------------------

class CLoginMsg {
 public:
  static const unsigned short kCommand = 1;
  CServiceUID GUID;
  unsigned short SoftwareMajorVersion = 0;
  unsigned short SoftwareMinorVersion = 0;
  unsigned short TrasportVersion = 0;
  STI_SERIALIZABLE(CLoginMsg, GUID, SoftwareMajorVersion, SoftwareMinorVersion, TrasportVersion)
};

class CLogoutMsg {
 public:
  static const unsigned short kCommand = 3;
  CServiceUID GUID;
  STI_SERIALIZABLE(CLogoutMsg, GUID)
};

// Travels both ways: a peer asks to connect to me, or I ask a peer.
class CConnectionReqMsg {
 public:
  static const unsigned short kCommand = 4;
  // An address object here, while the reply carries the same field as a plain unsigned int.
  CMsgAddr PeerCID;
  CServiceUID RequestingGUID;
  CMsgAddr RequestingCID;
  unsigned int ConnectionContext = 0;
  STI_SERIALIZABLE(CConnectionReqMsg, PeerCID, RequestingGUID, RequestingCID, ConnectionContext)
};

class CConnectionReqReplyMsg {
 public:
  static const unsigned short kCommand = 5;
  unsigned int PeerCID = 0;
  unsigned int RequestingCID = 0;
  unsigned int ConnectionContext = 0;
  // 32 bits here but 64 bits in the two UDP handshake bodies, so the fields are not
  // interchangeable.
  unsigned int ConnectionToken = 0;
  // Holds an EConnectionReqStatus value. The default 0 equals accepted, so a refusal has to be set
  // explicitly.
  unsigned char Status = 0;
  // Four 4-byte numbers and one byte make 17 bytes.
  STI_SERIALIZABLE(CConnectionReqReplyMsg, PeerCID, RequestingCID, ConnectionContext, ConnectionToken, Status)
};

// No members: the frame is the header alone.
class CKeepAliveMsg {
 public:
  static const unsigned short kCommand = 6;
  // Written by hand because there is no member to list. The stream is not touched, so reading
  // succeeds whatever it holds.
  template <typename Stream>
  EStatus Read(Stream&) {
    return eSuccess;
  }
  template <typename Stream>
  EStatus Write(Stream&) const {
    return eSuccess;
  }
  void Reset() {}
  // Must stay 0 to agree with Write, which adds no bytes.
  unsigned long SerializeSize() const { return 0; }
};

// Two 2-byte version numbers, 4 bytes in all; the answer is command 10.
class CAvailableSNListReqMsg {
 public:
  static const unsigned short kCommand = 9;
  unsigned short SoftwareVersionMajor = 0;
  unsigned short SoftwareVersionMinor = 0;
  STI_SERIALIZABLE(CAvailableSNListReqMsg, SoftwareVersionMajor, SoftwareVersionMinor)
};

// The reply, command 30, repeats both ids and adds the address.
class CUserIDRequestMsg {
 public:
  static const unsigned short kCommand = 29;
  CServiceUID UserGUID;
  CServiceUID FileID;
  STI_SERIALIZABLE(CUserIDRequestMsg, UserGUID, FileID)
};

class CSendMailMsg {
 public:
  static const unsigned short kCommand = 34;
  // The reply, command 35, has a ContextID too, which lets a sender with several mails under way
  // tell the answers apart.
  unsigned int ContextID = 0;
  std::string XML;
  STI_SERIALIZABLE(CSendMailMsg, ContextID, XML)
};

class CSendStatisticsMsg {
 public:
  static const unsigned short kCommand = 36;
  std::string Data;
  STI_SERIALIZABLE(CSendStatisticsMsg, Data)
};

// Travels both ways.
class CSysMessageMsg {
 public:
  static const unsigned short kCommand = 38;
  CServiceUID GUID;
  std::string Text;
  STI_SERIALIZABLE(CSysMessageMsg, GUID, Text)
};

// Answered by command 54, which carries the same UserGUID and ContextID fields.
class CSendOnlineFileMsg {
 public:
  static const unsigned short kCommand = 53;
  CServiceUID UserGUID;
  unsigned int ContextID = 0;
  std::string XML;
  STI_SERIALIZABLE(CSendOnlineFileMsg, UserGUID, ContextID, XML)
};

class CGetContactInfoMsg {
 public:
  static const unsigned short kCommand = 56;
  // Recipient first, then sender. Both have the same type, so swapping them would compile and read
  // without error but reverse the direction.
  CServiceUID ToGUID;
  CServiceUID FromGUID;
  STI_SERIALIZABLE(CGetContactInfoMsg, ToGUID, FromGUID)
};

// Sent by the client, like command 56, whereas 57 and 59 are received. The sent bodies name both
// ends; the received ones name only FromGUID.
class CFwdGetContactInfoReplyMsg {
 public:
  static const unsigned short kCommand = 58;
  CServiceUID ToGUID;
  CServiceUID FromGUID;
  std::string XML;
  STI_SERIALIZABLE(CFwdGetContactInfoReplyMsg, ToGUID, FromGUID, XML)
};

// Commands 60 and 61 follow the same pattern: ToGUID is present when sending and absent when
// receiving.
class CRegisterFileDownloadMsg {
 public:
  static const unsigned short kCommand = 60;
  CServiceUID ToGUID;
  CServiceUID FromGUID;
  std::string FileLink;
  STI_SERIALIZABLE(CRegisterFileDownloadMsg, ToGUID, FromGUID, FileLink)
};

class CMQAddMessageToQueue {
 public:
  static const unsigned short kCommand = 62;
  CServiceUID UserGUID;
  // Second here, after the user the message is for; the two ids share a type and must not be
  // swapped.
  CServiceUID SenderGUID;
  unsigned int ContextID = 0;
  std::string XML;
  STI_SERIALIZABLE(CMQAddMessageToQueue, UserGUID, SenderGUID, ContextID, XML)
};

// The numbers come before the GUID, unlike in CSendOnlineFileMsg, so the layouts cannot be shared.
class CSendNotificationMsg {
 public:
  static const unsigned short kCommand = 66;
  unsigned int ContextID = 0;
  unsigned int DeviceType = 0;
  CServiceUID ToUserGUID;
  std::string XML;
  STI_SERIALIZABLE(CSendNotificationMsg, ContextID, DeviceType, ToUserGUID, XML)
};

// --- received by the client ---------------------------------------------------------

class CLoginReplyMsg {
 public:
  static const unsigned short kCommand = 2;
  unsigned int CID = 0;
  unsigned short KeepAliveInterval = 0;
  unsigned short LoginStatus = 0;
  unsigned short EncodeType = 0;
  // Starts at offset 10, after 4 + 2 + 2 + 2 bytes. Its length varies, so the members behind it
  // have no fixed offset and must be read in order.
  sti::Buffer RandomBuffer;
  sti::CFullIPAddress sockAddress;
  unsigned int LoginTime = 0;
  STI_SERIALIZABLE(CLoginReplyMsg, CID, KeepAliveInterval, LoginStatus, EncodeType, RandomBuffer, sockAddress,
                   LoginTime)
};

// Unlike the empty request, this has a 4-byte body.
class CKeepAliveReplyMsg {
 public:
  static const unsigned short kCommand = 7;
  unsigned int OnlineUsers = 0;
  STI_SERIALIZABLE(CKeepAliveReplyMsg, OnlineUsers)
};

// Reads the node list into the list it is pointed at (SNList = &list), or
// into one of its own when it points nowhere.
class CAvailableSNListReplyMsg {
 public:
  static const unsigned short kCommand = 10;
  bool NewVersionAvailable = false;
  // Compared with EVersionUpdateType. Being a plain byte, it can also hold values the enum does
  // not list.
  unsigned char VersionUpdateType = 0;
  // To collect the nodes in a list of the caller's, point this at it before reading; the list must
  // still exist when Read runs.
  sti::CPtr<CSNList> SNList;
  unsigned short SNConnectMaxRetries = 0;
  unsigned short SNConnectMaxWaitTime = 0;
  STI_SERIALIZABLE(CAvailableSNListReplyMsg, NewVersionAvailable, VersionUpdateType, SNList, SNConnectMaxRetries,
                   SNConnectMaxWaitTime)
};

// Has the members of CInitiateUDPHandshake in the same order, plus an address at the end. The
// command tells the two apart.
class CInitiateUDPHandshake2 {
 public:
  static const unsigned short kCommand = 25;
  unsigned int PeerCID = 0;
  unsigned int ConnectionContext = 0;
  unsigned long long ConnectionToken = 0;
  bool Download = false;
  sti::CFullIPAddress HSAddr;
  STI_SERIALIZABLE(CInitiateUDPHandshake2, PeerCID, ConnectionContext, ConnectionToken, Download, HSAddr)
};

// The form without HSAddr, so a receiver gets no address from this body.
class CInitiateUDPHandshake {
 public:
  static const unsigned short kCommand = 28;
  unsigned int PeerCID = 0;
  unsigned int ConnectionContext = 0;
  unsigned long long ConnectionToken = 0;
  bool Download = false;
  STI_SERIALIZABLE(CInitiateUDPHandshake, PeerCID, ConnectionContext, ConnectionToken, Download)
};

class CUserIDReplyMsg {
 public:
  static const unsigned short kCommand = 30;
  CServiceUID UserGUID;
  CServiceUID FileID;
  CMsgAddr UserID;
  STI_SERIALIZABLE(CUserIDReplyMsg, UserGUID, FileID, UserID)
};

class CSendMailReplyMsg {
 public:
  static const unsigned short kCommand = 35;
  unsigned int ContextID = 0;
  // False until read, so an unfilled reply does not pass for a success.
  bool MailSent = false;
  STI_SERIALIZABLE(CSendMailReplyMsg, ContextID, MailSent)
};

// Destination, command and sequence number together point back to one earlier message.
class CHostUnreachableMsg {
 public:
  static const unsigned short kCommand = 46;
  CMsgAddr DestinationAddr;
  CommandID Command;
  unsigned int SeqNumber = 0;
  STI_SERIALIZABLE(CHostUnreachableMsg, DestinationAddr, Command, SeqNumber)
};

class CSendOnlineFileReplyMsg {
 public:
  static const unsigned short kCommand = 54;
  CServiceUID UserGUID;
  unsigned int ContextID = 0;
  bool MessageSent = false;
  STI_SERIALIZABLE(CSendOnlineFileReplyMsg, UserGUID, ContextID, MessageSent)
};

// The receiving side's view of an online file: it names the sender, where command 53 names the
// user.
class COnlineFileNotifyMsg {
 public:
  static const unsigned short kCommand = 55;
  CServiceUID SenderGUID;
  unsigned int ContextID = 0;
  std::string XML;
  STI_SERIALIZABLE(COnlineFileNotifyMsg, SenderGUID, ContextID, XML)
};

class CFwdGetContactInfoMsg {
 public:
  static const unsigned short kCommand = 57;
  CServiceUID FromGUID;
  STI_SERIALIZABLE(CFwdGetContactInfoMsg, FromGUID)
};

// Carries the XML that command 58 also has, but without ToGUID.
class CGetContactInfoReplyMsg {
 public:
  static const unsigned short kCommand = 59;
  CServiceUID FromGUID;
  std::string XML;
  STI_SERIALIZABLE(CGetContactInfoReplyMsg, FromGUID, XML)
};

// Lacks the ToGUID of command 60; the link itself is plain text.
class CFwdRegisterFileDownloadMsg {
 public:
  static const unsigned short kCommand = 61;
  CServiceUID FromGUID;
  std::string FileLink;
  STI_SERIALIZABLE(CFwdRegisterFileDownloadMsg, FromGUID, FileLink)
};
