// Checks made before anything reaches a broker: topic syntax and the cloud TLS files.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include "client/tls_files.hpp"
#include "client/topic_check.hpp"
#include "client_test_util.hpp"
#include "support/log_capture.hpp"

namespace corvane::client {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::TestPki;

TEST(TopicCheck, FiltersAndTopics) {
  struct Case {
    std::string topic;
    bool filterOk;
    bool topicOk;
  };
  const Case cases[] = {
      {"pt:j1/mt:evt/rt:dev/+/+/+/+", true, false},
      {"site-1/#", true, false},
      {"#", true, false},
      {"+", true, false},
      {"a//b", true, true},
      {"/", true, true},
      {"pt:j1/mt:cmd/rt:app/rn:corvane/ad:1", true, true},
      {"", false, false},
      {"a/#/b", false, false},
      {"a/b#", false, false},
      {"a/b+/c", false, false},
      {std::string("a\0b", 3), false, false},
      {std::string(65536, 'a'), false, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(CheckTopicFilter(c.topic).has_value(), c.filterOk) << c.topic.substr(0, 40);
    EXPECT_EQ(CheckTopicName(c.topic).has_value(), c.topicOk) << c.topic.substr(0, 40);
  }
}

class TlsFilesTest : public ::testing::Test {
 protected:
  TestPki pki;
};

TEST_F(TlsFilesTest, BundlesEveryRootIntoAPrivateFileAndSkipsOtherBlocks) {
  test::CertDir certs(pki.CaCert(), pki.Client("hub-1"));
  // A key block among the roots is skipped; an unreadable optional root adds nothing.
  certs.dir.Write("root-ca-2.pem",
                  ReadFileText(pki.CaKey()) + "\n" + ReadFileText(pki.RogueCaCert()));
  testing::LogCapture cap;

  auto files = TlsFiles::Load(certs.path(), "AWS IoT Core Client");
  ASSERT_TRUE(files) << files.error().text();
  std::string bundle = ReadFileText((*files)->rootsFile());
  size_t count = 0;
  for (size_t p = bundle.find("BEGIN CERTIFICATE"); p != bundle.npos;
       p = bundle.find("BEGIN CERTIFICATE", p + 1))
    ++count;
  EXPECT_EQ(count, 2u);
  EXPECT_EQ(bundle.find("PRIVATE KEY"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((*files)->rootsFile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> CA certificates are loaded."));
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Certificate is loaded."));
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);

  std::string path = (*files)->rootsFile();
  files->reset();
  EXPECT_NE(::access(path.c_str(), F_OK), 0) << "bundle left behind";
}

TEST_F(TlsFilesTest, RefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> spoil;
    const char* errorPart;
  };
  const Case cases[] = {
      {"no root-ca-1", [](TempDir& d) { ::unlink(d.File("root-ca-1.pem").c_str()); },
       "root-ca-1.pem"},
      {"no certificate", [](TempDir& d) { ::unlink(d.File("awsiot.crt").c_str()); }, "awsiot.crt"},
      {"empty certificate", [](TempDir& d) { d.Write("awsiot.crt", ""); },
       "failed to find any PEM data in certificate"},
      {"not PEM", [](TempDir& d) { d.Write("awsiot.crt", "hello\n"); },
       "failed to find any PEM data in certificate"},
      {"empty key", [](TempDir& d) { d.Write("awsiot.private.key", ""); },
       "failed to find any PEM data in key"},
      {"key of another certificate",
       [this](TempDir& d) { d.Write("awsiot.private.key", ReadFileText(pki.Client("other").key)); },
       "private key does not match public key"},
  };
  for (const auto& c : cases) {
    test::CertDir certs(pki.CaCert(), pki.Client("hub-1"));
    c.spoil(certs.dir);
    auto files = TlsFiles::Load(certs.path(), "AWS IoT Core Client");
    ASSERT_FALSE(files) << c.name;
    EXPECT_TRUE(files.error().Contains(c.errorPart)) << c.name << ": " << files.error().text();
  }
}

}  // namespace
}  // namespace corvane::client
