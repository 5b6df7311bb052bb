// Frame header, addresses, command words and every message body against the
// independent Python encoder.

#include <cstdio>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "MsgTestSupport.h"
#include "VE2Service/MessageHeader.h"
#include "VE2Service/ServiceMessages.h"

using msgtest::Bytes;

namespace {

// The script runs once, on first use, and its output is kept for the whole process. If it cannot
// be started the map stays empty, and each lookup then reports its missing case.
const std::map<std::string, Bytes>& golden() {
  static const std::map<std::string, Bytes> cases = [] {
    std::map<std::string, Bytes> result;
    std::string command =
        std::string(DROVANA_PYTHON) + " " + DROVANA_SOURCE_DIR + "/tests/msgservice/msgservice_golden.py";
    FILE* pipe = popen(command.c_str(), "r");
    if (!pipe) return result;
    std::string text;
    char chunk[4096];
    size_t n;
    while ((n = fread(chunk, 1, sizeof(chunk), pipe)) > 0) text.append(chunk, n);
    pclose(pipe);
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
      // A line is a name, a space and the bytes in hex. A message with an empty body still needs
      // the space, because a line without one is skipped and its case would count as missing.
      size_t space = line.find(' ');
      if (space == std::string::npos) continue;
      result[line.substr(0, space)] = msgtest::fromHex(line.substr(space + 1));
    }
    return result;
  }();
  return cases;
}

// A missing name fails the test but still yields an empty value, so the caller can go on. The
// reference stays valid because the map is never changed once built.
const Bytes& goldenCase(const std::string& name) {
  static const Bytes none;
  auto found = golden().find(name);
  EXPECT_NE(found, golden().end()) << "no golden case " << name;
  return found == golden().end() ? none : found->second;
}

// Writing starts at position 0 of a fresh buffer, so the result is the bytes of this value alone,
// without a frame header around a message body.
template <class T>
Bytes written(const T& value) {
  CMessageBuffer buffer;
  CMessageStream stream(&buffer, sti::eStreamWrite, 0);
  EXPECT_EQ(eSuccess, value.Write(stream));
  return msgtest::bytesOf(buffer);
}

// Reads the golden bytes into a fresh T; every byte must be used.
template <class T>
void readGolden(const std::string& name, T& value) {
  const Bytes& bytes = goldenCase(name);
  CMessageBuffer buffer;
  buffer.setAt(0, bytes.data(), bytes.size());
  CMessageStream stream(&buffer, sti::eStreamRead, 0);
  // A fatal failure here leaves only this helper. The calling test goes on and checks fields that
  // may not have been read, so later failures can follow from this one.
  ASSERT_EQ(eSuccess, value.Read(stream)) << name;
  EXPECT_EQ(stream.getPos(), bytes.size()) << name;
}

// The sixteen bytes count up from the first, so a byte out of place shows in the comparison.
CServiceUID uid(unsigned char first) {
  CServiceUID id;
  for (int i = 0; i < 16; ++i) id[i] = static_cast<unsigned char>(first + i);
  return id;
}

// These ids run from 0x01 to 0x10 and from 0x20 to 0x2F. They share no byte, so two ids written in
// the wrong order cannot pass, and they must equal the ones the reference script uses.
const CServiceUID kA = uid(1);
const CServiceUID kB = uid(0x20);

}  // namespace

TEST(MsgAddrTest, BitsAndMatching) {
  CMsgAddr lb(4, 0xfffc);
  EXPECT_EQ(written(lb), goldenCase("addr_4_fffc"));
  // The address is one 32-bit word, low byte first: 0x8004FFFC. The top bit marks a server, the
  // byte 04 is its type and the low 16 bits are its id.
  EXPECT_EQ(Bytes({0xFC, 0xFF, 0x04, 0x80}), written(lb));
  EXPECT_EQ(4u, lb.GetServerType());
  EXPECT_EQ(0xfffcu, lb.GetServerID());
  EXPECT_TRUE(lb.IsLoadBalance());
  EXPECT_TRUE(lb.IsServer());
  EXPECT_FALSE(lb.IsMulticast());
  EXPECT_TRUE(lb.IsSpecialServerID());
  // Id 0xfffc stands for load balancing and 0xfffb for multicast. Special ids begin at 0xfffb,
  // which is 65531, so 65530 is still an ordinary server.
  EXPECT_TRUE(CMsgAddr(2, 0xfffb).IsMulticast());
  EXPECT_FALSE(CMsgAddr(2, 65530).IsSpecialServerID());
  EXPECT_TRUE(CMsgAddr(2, 65531).IsSpecialServerID());

  // The special address must be the one asked: it matches any id of its own type, but an ordinary
  // address does not match a special one. Different types never match.
  EXPECT_TRUE(CMsgAddr(2, 0xfffc).IsMatching(CMsgAddr(2, 17)));
  EXPECT_TRUE(CMsgAddr(2, 0xfffb).IsMatching(CMsgAddr(2, 17)));
  EXPECT_FALSE(CMsgAddr(2, 17).IsMatching(CMsgAddr(2, 0xfffc)));
  EXPECT_FALSE(CMsgAddr(2, 0xfffc).IsMatching(CMsgAddr(4, 17)));
  EXPECT_FALSE(CMsgAddr(2, 17).IsMatching(CMsgAddr(2, 18)));
  // Without the server bit an address is a plain client number, and only the same number matches.
  EXPECT_TRUE(CMsgAddr(1234).IsMatching(CMsgAddr(1234)));
  EXPECT_FALSE(CMsgAddr(1234).IsMatching(CMsgAddr(1235)));
  EXPECT_FALSE(CMsgAddr(1234).IsServer());
  EXPECT_TRUE(CMsgAddr().IsInvalid());
  CMsgAddr reset(1234);
  reset.Reset();
  EXPECT_TRUE(reset.IsInvalid());
}

TEST(CommandIDTest, PrimaryFlag) {
  // The top bit of the word is the primary flag and the rest is the command, so 0x8005 is command
  // 5 with the flag set. Get and the conversion drop the flag; GetWord and Write keep it.
  CommandID command(0x8005);
  EXPECT_EQ(5, command.Get());
  EXPECT_EQ(5, static_cast<unsigned short>(command));
  EXPECT_TRUE(command.IsPrimary());
  EXPECT_EQ(goldenCase("command_8005"), written(command));
  command.UnsetPrimary();
  EXPECT_FALSE(command.IsPrimary());
  EXPECT_EQ(Bytes({0x05, 0x00}), written(command));
  command.SetPrimary();
  EXPECT_EQ(0x8005, command.GetWord());
}

TEST(MessageHeaderTest, GoldenBytesAndShortInput) {
  // The length counts the whole frame, so 30 means six bytes of body after the 24 of the header.
  // Only the header is written here.
  CMessageHeader example(30, CMsgAddr(258), CMsgAddr(), 1, 0, CMsgAddr());
  Bytes bytes = written(example);
  EXPECT_EQ(goldenCase("header_example"), bytes);
  ASSERT_EQ(24u, bytes.size());
  // Numbers go low byte first: 30 becomes 1E 00, then come four checksum bytes, and the source
  // address 258, which is 0x0102, becomes 02 01 00 00.
  EXPECT_EQ(Bytes({0x1E, 0x00, 0, 0, 0, 0, 0x02, 0x01, 0, 0}), Bytes(bytes.begin(), bytes.begin() + 10));
  // The command word sits at offset 14, after the two four-byte addresses.
  EXPECT_EQ(0x01, bytes[14]);
  EXPECT_EQ(0x00, bytes[15]);

  CMessageHeader full;
  readGolden("header_full", full);
  EXPECT_EQ(24, full.MessageLength);
  EXPECT_EQ(0xA1B2C3D4u, full.Checksum);
  EXPECT_EQ(1000u, static_cast<unsigned int>(full.SourceAddr));
  EXPECT_TRUE(full.DestinationAddr.IsLoadBalance());
  EXPECT_EQ(5, full.Command.Get());
  EXPECT_TRUE(full.IsPrimary());
  EXPECT_EQ(77u, full.SeqNumber);
  EXPECT_EQ(1234u, static_cast<unsigned int>(full.SourceClient));
  EXPECT_EQ(goldenCase("header_full"), written(full));

  // 23 bytes are not a header.
  CMessageBuffer shortBuffer;
  const Bytes& source = goldenCase("header_full");
  // One byte short of the 24, so the last field cannot be read in full and the whole read must
  // fail.
  shortBuffer.setAt(0, source.data(), 23);
  CMessageStream stream(&shortBuffer, sti::eStreamRead, 0);
  CMessageHeader partial;
  EXPECT_EQ(eFail, partial.Read(stream));
  full.Reset();
  EXPECT_EQ(0, full.MessageLength);
  EXPECT_TRUE(full.SourceClient.IsInvalid());
}

TEST(MessageHeaderTest, FrameLengthLimits) {
  const struct {
    unsigned long length;
    EStatus expected;
  } cases[] = {{0, eOutOfSync}, {2, eOutOfSync}, {3, eSuccess}, {24, eSuccess}, {18432, eSuccess}, {18433, eOutOfSync}};
  // Lengths from 3 to 18432 pass. A length of 3 is accepted although no header fits in it, so this
  // check does not replace the header's own refusal of short input.
  for (const auto& c : cases) EXPECT_EQ(c.expected, CheckFrameLength(c.length)) << c.length;
}

// Every message the client sends, built from the values the reference
// encoder uses.
TEST(ServiceMessagesTest, SentBodiesMatchTheReference) {
  CLoginMsg login;
  login.GUID = kA;
  login.SoftwareMinorVersion = 21;
  login.TrasportVersion = 3;
  EXPECT_EQ(goldenCase("CLoginMsg"), written(login));
  // The announced size must agree with what Write produces; these 22 bytes are the 16 of the id
  // and six for the remaining fields.
  EXPECT_EQ(22u, login.SerializeSize());

  CLogoutMsg logout;
  logout.GUID = kA;
  EXPECT_EQ(goldenCase("CLogoutMsg"), written(logout));

  CConnectionReqMsg request;
  request.PeerCID = 1234;
  request.RequestingGUID = kA;
  request.RequestingCID = 5678;
  request.ConnectionContext = 99;
  EXPECT_EQ(goldenCase("CConnectionReqMsg"), written(request));
  // Three four-byte numbers and the 16-byte id make 28.
  EXPECT_EQ(28u, request.SerializeSize());

  CConnectionReqReplyMsg reply;
  reply.PeerCID = 5678;
  reply.RequestingCID = 1234;
  reply.ConnectionContext = 99;
  reply.Status = eConnectionReqRefused;
  EXPECT_EQ(goldenCase("CConnectionReqReplyMsg"), written(reply));
  EXPECT_EQ(17u, reply.SerializeSize());

  // A keep-alive has no body at all, so the reference case is an empty one.
  EXPECT_EQ(goldenCase("CKeepAliveMsg"), written(CKeepAliveMsg()));
  EXPECT_EQ(0u, CKeepAliveMsg().SerializeSize());

  CAvailableSNListReqMsg listRequest;
  listRequest.SoftwareVersionMinor = 21;
  EXPECT_EQ(goldenCase("CAvailableSNListReqMsg"), written(listRequest));

  CUserIDRequestMsg userId;
  userId.UserGUID = kA;
  userId.FileID = kB;
  EXPECT_EQ(goldenCase("CUserIDRequestMsg"), written(userId));

  CSendMailMsg mail;
  mail.ContextID = 77;
  mail.XML = "<mail/>";
  EXPECT_EQ(goldenCase("CSendMailMsg"), written(mail));
  // With a string inside, the size depends on the text, so it is compared with the bytes really
  // written and not with a constant.
  EXPECT_EQ(written(mail).size(), mail.SerializeSize());

  CSendStatisticsMsg statistics;
  EXPECT_EQ(goldenCase("CSendStatisticsMsg"), written(statistics));
  // A string is a two-byte count, the characters and a closing NUL that the count includes. The
  // empty string therefore takes three bytes: count 1, then the NUL.
  EXPECT_EQ(Bytes({0x01, 0x00, 0x00}), written(statistics));

  CSysMessageMsg system;
  system.GUID = kA;
  system.Text = "hello";
  EXPECT_EQ(goldenCase("CSysMessageMsg"), written(system));

  CSendOnlineFileMsg online;
  online.UserGUID = kB;
  online.ContextID = 5;
  online.XML = "text";
  EXPECT_EQ(goldenCase("CSendOnlineFileMsg"), written(online));

  CGetContactInfoMsg contact;
  // The two ids differ, so writing sender and receiver in the wrong order would not match the
  // reference.
  contact.ToGUID = kA;
  contact.FromGUID = kB;
  EXPECT_EQ(goldenCase("CGetContactInfoMsg"), written(contact));

  CFwdGetContactInfoReplyMsg contactReply;
  contactReply.ToGUID = kA;
  contactReply.FromGUID = kB;
  contactReply.XML = "x";
  EXPECT_EQ(goldenCase("CFwdGetContactInfoReplyMsg"), written(contactReply));

  CRegisterFileDownloadMsg link;
  link.ToGUID = kA;
  link.FromGUID = kB;
  link.FileLink = "link";
  EXPECT_EQ(goldenCase("CRegisterFileDownloadMsg"), written(link));

  CMQAddMessageToQueue queued;
  queued.UserGUID = kA;
  queued.SenderGUID = kB;
  queued.ContextID = 9;
  queued.XML = "queued";
  EXPECT_EQ(goldenCase("CMQAddMessageToQueue"), written(queued));

  CSendNotificationMsg notification;
  notification.ContextID = 11;
  notification.DeviceType = 2;
  notification.ToUserGUID = kB;
  notification.XML = "<n/>";
  EXPECT_EQ(goldenCase("CSendNotificationMsg"), written(notification));
}

// Every message the client receives is read from the reference bytes, its
// fields checked and written back unchanged.
TEST(ServiceMessagesTest, ReceivedBodiesReadFromTheReference) {
  CLoginReplyMsg login;
  readGolden("CLoginReplyMsg", login);
  EXPECT_EQ(1000u, login.CID);
  EXPECT_EQ(60, login.KeepAliveInterval);
  EXPECT_EQ(0, login.LoginStatus);
  EXPECT_EQ(1, login.EncodeType);
  // This has to be fatal, because the next line reads index 39. Forty bytes is also the amount
  // that deriving the session keys requires.
  ASSERT_EQ(40, login.RandomBuffer.getSize());
  EXPECT_EQ(39, login.RandomBuffer.getBuffer()[39]);
  EXPECT_EQ(0x7F000001u, login.sockAddress.GetIP());
  EXPECT_EQ(5000, login.sockAddress.GetPort());
  EXPECT_EQ(123456u, login.LoginTime);
  EXPECT_EQ(goldenCase("CLoginReplyMsg"), written(login));
  // Reset must also empty the random buffer, or the bytes of one login would still be there for
  // the next.
  login.Reset();
  EXPECT_EQ(0, login.RandomBuffer.getSize());

  CKeepAliveReplyMsg keepAlive;
  readGolden("CKeepAliveReplyMsg", keepAlive);
  EXPECT_EQ(7u, keepAlive.OnlineUsers);

  // The list starts with three entries and the reference holds two, so the count below shows that
  // reading replaces the caller's entries and does not add to them.
  CSNList nodes = {SSNInfo(), SSNInfo(), SSNInfo()};
  CAvailableSNListReplyMsg list;
  // The message only points at this list and fills it in place, so the list must outlive the read.
  list.SNList = &nodes;
  readGolden("CAvailableSNListReplyMsg", list);
  EXPECT_TRUE(list.NewVersionAvailable);
  EXPECT_EQ(eVersionUpdateStopConnecting, list.VersionUpdateType);
  ASSERT_EQ(2u, nodes.size());
  EXPECT_EQ("127.0.0.1", nodes[0].IP.str());
  EXPECT_EQ(4000, nodes[0].PortNo.Get());
  EXPECT_EQ("10.0.0.2", nodes[1].IP.str());
  EXPECT_EQ(4001, nodes[1].PortNo.Get());
  EXPECT_EQ(5, list.SNConnectMaxRetries);
  EXPECT_EQ(30, list.SNConnectMaxWaitTime);
  EXPECT_EQ(goldenCase("CAvailableSNListReplyMsg"), written(list));
  CAvailableSNListReplyMsg ownList;
  readGolden("CAvailableSNListReplyMsg", ownList);
  // Given no list, the message makes one for itself while reading and owns it.
  ASSERT_TRUE(ownList.SNList.isOwned());
  EXPECT_EQ(2u, ownList.SNList->size());

  CInitiateUDPHandshake2 initiate2;
  readGolden("CInitiateUDPHandshake2", initiate2);
  EXPECT_EQ(1234u, initiate2.PeerCID);
  EXPECT_EQ(99u, initiate2.ConnectionContext);
  // All eight bytes differ, so a token cut to 32 bits or with its halves swapped would be noticed.
  EXPECT_EQ(0x1122334455667788ull, initiate2.ConnectionToken);
  EXPECT_TRUE(initiate2.Download);
  EXPECT_EQ(7000, initiate2.HSAddr.GetPort());
  EXPECT_EQ(goldenCase("CInitiateUDPHandshake2"), written(initiate2));

  CInitiateUDPHandshake initiate;
  readGolden("CInitiateUDPHandshake", initiate);
  // The other handshake case has this flag set, so both values are covered.
  EXPECT_FALSE(initiate.Download);
  EXPECT_EQ(goldenCase("CInitiateUDPHandshake"), written(initiate));

  CUserIDReplyMsg userId;
  readGolden("CUserIDReplyMsg", userId);
  EXPECT_EQ(kA, userId.UserGUID);
  EXPECT_EQ(kB, userId.FileID);
  EXPECT_EQ(1234u, static_cast<unsigned int>(userId.UserID));

  CSendMailReplyMsg mail;
  readGolden("CSendMailReplyMsg", mail);
  EXPECT_EQ(77u, mail.ContextID);
  EXPECT_TRUE(mail.MailSent);

  CHostUnreachableMsg unreachable;
  readGolden("CHostUnreachableMsg", unreachable);
  // The address and the command keep their flag bits inside a body just as in a header: the
  // load-balance id is recognised and Get gives the command without its primary bit.
  EXPECT_TRUE(unreachable.DestinationAddr.IsLoadBalance());
  EXPECT_EQ(5, unreachable.Command.Get());
  EXPECT_EQ(42u, unreachable.SeqNumber);
  EXPECT_EQ(goldenCase("CHostUnreachableMsg"), written(unreachable));

  CSendOnlineFileReplyMsg onlineReply;
  readGolden("CSendOnlineFileReplyMsg", onlineReply);
  EXPECT_EQ(kB, onlineReply.UserGUID);
  EXPECT_TRUE(onlineReply.MessageSent);

  COnlineFileNotifyMsg notify;
  readGolden("COnlineFileNotifyMsg", notify);
  EXPECT_EQ("hi", notify.XML);
  EXPECT_EQ(5u, notify.ContextID);

  CFwdGetContactInfoMsg contact;
  readGolden("CFwdGetContactInfoMsg", contact);
  EXPECT_EQ(kA, contact.FromGUID);

  CGetContactInfoReplyMsg contactReply;
  readGolden("CGetContactInfoReplyMsg", contactReply);
  EXPECT_EQ("<x/>", contactReply.XML);

  CFwdRegisterFileDownloadMsg link;
  readGolden("CFwdRegisterFileDownloadMsg", link);
  EXPECT_EQ(kB, link.FromGUID);
  EXPECT_EQ("link", link.FileLink);

  // The two-way messages read what they write.
  CConnectionReqMsg request;
  // These are the same reference bytes that the sending test compares with, so writing and reading
  // are held to one layout.
  readGolden("CConnectionReqMsg", request);
  EXPECT_EQ(5678u, static_cast<unsigned int>(request.RequestingCID));
  CConnectionReqReplyMsg reply;
  readGolden("CConnectionReqReplyMsg", reply);
  EXPECT_EQ(eConnectionReqRefused, reply.Status);
  CSysMessageMsg system;
  readGolden("CSysMessageMsg", system);
  EXPECT_EQ("hello", system.Text);
}

TEST(ServiceMessagesTest, EdgeCasesOfReading) {
  // An empty node list empties the client's list.
  CSNList nodes = {SSNInfo(), SSNInfo()};
  CAvailableSNListReplyMsg list;
  // The two entries already in the list must be gone after the read; leaving them would keep nodes
  // that the reply no longer names.
  list.SNList = &nodes;
  const Bytes empty = {0, 0, 0, 0, 1, 0, 1, 0};
  CMessageBuffer buffer;
  buffer.setAt(0, empty.data(), empty.size());
  CMessageStream stream(&buffer, sti::eStreamRead, 0);
  ASSERT_EQ(eSuccess, list.Read(stream));
  EXPECT_TRUE(nodes.empty());

  // EncodeType 1 with an empty random buffer still parses.
  Bytes login = {0xE8, 0x03, 0, 0, 0, 0, 0, 0, 1, 0, 0, 0, 1, 0, 0, 0x7F, 0, 0, 0, 0, 0, 0};
  CMessageBuffer loginBuffer;
  loginBuffer.setAt(0, login.data(), login.size());
  CMessageStream loginStream(&loginBuffer, sti::eStreamRead, 0);
  CLoginReplyMsg reply;
  ASSERT_EQ(eSuccess, reply.Read(loginStream));
  // The encode type is kept as sent even with nothing to derive keys from. CreateSessionCodecs
  // then succeeds for type 1 and length 0 but makes no codecs.
  EXPECT_EQ(1, reply.EncodeType);
  EXPECT_EQ(0, reply.RandomBuffer.getSize());

  // A string or buffer whose count runs past the frame fails without reading.
  const Bytes truncated = {0x01, 0x02, 0x03, 0x04, 0xFF, 0x00, 'a', 'b'};
  CMessageBuffer truncatedBuffer;
  // The first four bytes are the context id. The count that follows is 255, but only two bytes
  // remain.
  truncatedBuffer.setAt(0, truncated.data(), truncated.size());
  CMessageStream truncatedStream(&truncatedBuffer, sti::eStreamRead, 0);
  CSendMailMsg mail;
  EXPECT_NE(eSuccess, mail.Read(truncatedStream));
  // The text must stay empty, without the two characters that were there.
  EXPECT_TRUE(mail.XML.empty());

  // A string holding a NUL ends at it.
  const Bytes withNul = {0x05, 0x00, 'a', 'b', 0, 'c', 0};
  CMessageBuffer nulBuffer;
  // The count of 5 covers a, b, NUL, c and the closing NUL. All five belong to the field, but the
  // text stops at the first NUL and the c is dropped.
  nulBuffer.setAt(0, withNul.data(), withNul.size());
  CMessageStream nulStream(&nulBuffer, sti::eStreamRead, 0);
  CSendStatisticsMsg statistics;
  ASSERT_EQ(eSuccess, statistics.Read(nulStream));
  EXPECT_EQ("ab", statistics.Data);
}
