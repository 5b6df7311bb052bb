// Two processes move a file through their transport managers over real Ant
// connections met at the handshake stand-in, each with file-backed transfer
// objects; the copy must be exact, and both sides must end with empty
// session tables after closing locally.

#include <gtest/gtest.h>

#include <random>
#include <string>

#include "AntPeers.h"

namespace {

using testsupport::ChildProcess;
using testsupport::HandshakeServer;
using testsupport::TempDir;

std::unique_ptr<ChildProcess> startPeer(const TempDir& dir, const std::string& name, const std::string& role,
                                        const std::string& file, unsigned short hsPort, unsigned int own,
                                        unsigned int peer, unsigned long long token) {
  std::vector<std::string> argv = {TRANSPORTPEER_PATH, role, file, "--hs", "127.0.0.1:" + std::to_string(hsPort),
                                   "--own", std::to_string(own), "--peer", std::to_string(peer), "--token",
                                   std::to_string(token), "--package", "5a1f00e2c3d4b5a6978869504a3b2c1d",
                                   "--timeout", "300"};
  return std::unique_ptr<ChildProcess>(new ChildProcess(argv, dir.file(name + ".out"), dir.file(name + ".err")));
}

struct Size {
  const char* name;
  size_t bytes;
};

void PrintTo(const Size& size, std::ostream* out) { *out << size.name; }

class TransportSession : public ::testing::TestWithParam<Size> {};

TEST_P(TransportSession, FileMovesExactlyAndBothSidesEndEmpty) {
  TempDir dir;
  HandshakeServer hs(dir, {});
  ASSERT_NE(hs.port(), 0);
  const std::string source = dir.file("source.bin"), copy = dir.file("copy.bin");
  e2e::writeRandomFile(source, GetParam().bytes, 2026);
  std::random_device random;
  unsigned long long token = (static_cast<unsigned long long>(random()) << 32) | random();
  auto uploader = startPeer(dir, "up", "--upload", source, hs.port(), 1001, 2002, token);
  auto downloader = startPeer(dir, "down", "--download", copy, hs.port(), 2002, 1001, token);
  EXPECT_EQ(downloader->wait(300000), 0) << downloader->err();
  EXPECT_EQ(uploader->wait(30000), 0) << uploader->err();
  EXPECT_EQ(e2e::fileSize(copy), GetParam().bytes);
  EXPECT_EQ(e2e::sha256(copy), e2e::sha256(source));
  for (ChildProcess* peer : {uploader.get(), downloader.get()}) {
    EXPECT_NE(peer->out().find("DONE bytes=" + std::to_string(GetParam().bytes)), std::string::npos) << peer->out();
    EXPECT_NE(peer->out().find("TABLES downloads=0 uploads=0"), std::string::npos) << peer->out();
  }
  std::printf("%s\n", downloader->out().c_str());
}

// 256 MiB as the transfer engine will move it; less in the sanitizer builds.
INSTANTIATE_TEST_SUITE_P(Sizes, TransportSession,
                         ::testing::Values(Size{"OddSize", 100001},
                                           Size{"Large", e2e::kSanitized ? (16u << 20) : (256u << 20)}),
                         [](const ::testing::TestParamInfo<Size>& info) { return std::string(info.param.name); });

}  // namespace
