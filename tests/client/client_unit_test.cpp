// Checks made before anything reaches a broker: topic syntax and the cloud TLS context.
#include <gtest/gtest.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509_vfy.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

#include "client/pem.hpp"
#include "client/tls_files.hpp"
#include "client/topic_check.hpp"
#include "client_test_util.hpp"
#include "support/fake_https.hpp"
#include "support/log_capture.hpp"

namespace corvane::client {
namespace {

using testing::ReadFileText;
using testing::TempDir;
using testing::TestPki;

// Each string is checked as a subscription filter and as a topic name: + and # pass only in
// filters and only as a whole level, # only as the last; empty levels are allowed in both, while
// an empty string, a NUL byte or 65536 bytes fails both.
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
    // Messages show at most 40 characters, so the 65536-byte case stays readable.
    EXPECT_EQ(CheckTopicFilter(c.topic).has_value(), c.filterOk) << c.topic.substr(0, 40);
    EXPECT_EQ(CheckTopicName(c.topic).has_value(), c.topicOk) << c.topic.substr(0, 40);
  }
}

class TlsContextTest : public ::testing::Test {
 protected:
  TestPki pki;
};

// Whether a context accepts `certFile` as issued by a root it trusts.
bool Trusts(const TlsContext& tls, const std::string& certFile) {
  // Verifies against the context's own store with no extra chain, so only a certificate issued
  // straight by a loaded root passes; the file must hold exactly one certificate.
  auto certs = ParseCertificates(ReadFileText(certFile));
  EXPECT_EQ(certs.size(), 1u) << certFile;
  if (certs.empty()) return false;
  // The deleter frees the store context on every return.
  std::unique_ptr<X509_STORE_CTX, decltype(&X509_STORE_CTX_free)> sc(X509_STORE_CTX_new(),
                                                                     &X509_STORE_CTX_free);
  if (X509_STORE_CTX_init(sc.get(), SSL_CTX_get_cert_store(tls.get().get()), certs[0].get(),
                          nullptr) != 1)
    return false;
  const bool ok = X509_verify_cert(sc.get()) == 1;
  // A failed verification leaves errors on this thread's OpenSSL queue; clearing them keeps them
  // out of later checks.
  ERR_clear_error();
  return ok;
}

std::vector<std::string> Files(const std::string& dir) {
  std::vector<std::string> names;
  for (const auto& e : std::filesystem::directory_iterator(dir))
    names.push_back(e.path().filename().string());
  // Sorted, so comparisons do not depend on directory iteration order.
  std::sort(names.begin(), names.end());
  return names;
}

TEST_F(TlsContextTest, TrustsEveryRootOfTheDirectoryAndSkipsOtherBlocks) {
  test::CertDir certs(pki.CaCert(), pki.Client("hub-1"));
  // A key block among the roots is skipped; an unreadable optional root adds nothing.
  certs.dir.Write("root-ca-2.pem",
                  ReadFileText(pki.CaKey()) + "\n" + ReadFileText(pki.RogueCaCert()));
  testing::LogCapture cap;

  auto tls = TlsContext::Load(certs.path(), "AWS IoT Core Client");
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_TRUE(Trusts(**tls, pki.Server().cert));
  // root-ca-2.pem holds the CA's private key and then the rogue root: the key block is passed over
  // and the rogue root is still trusted.
  EXPECT_TRUE(Trusts(**tls, pki.RogueServer().cert));
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> CA certificates are loaded."));
  EXPECT_TRUE(cap.Contains("<AWS IoT Core Client> Certificate is loaded."));
  // No log line carries the PEM header of a private key, so the key text never reaches the log.
  for (const auto& line : cap.Lines()) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
}

// Only root-ca-1..3 of the directory are trusted: not the system's nor $SSL_CERT_FILE (which the
// HTTPS client honours), nor a roots bundle an older version left behind. Everything is held in
// memory: nothing is written, whatever $TMPDIR holds, and a new root counts from the next load.
TEST_F(TlsContextTest, TrustsOnlyTheDirectorysRootsAndWritesNothing) {
  test::CertDir certs(pki.CaCert(), pki.Client("hub-1"));
  certs.dir.Write("roots-bundle.pem", ReadFileText(pki.RogueCaCert()));
  const auto before = Files(certs.path());
  TempDir tmp{"corvane-tmpdir"};
  // TMPDIR names a regular file, so creating any temporary file under it would fail; the load must
  // succeed anyway.
  testing::ScopedEnv badTmpdir("TMPDIR", tmp.Write("not-a-directory", "x"));
  testing::ScopedEnv rogueTrust("SSL_CERT_FILE", pki.RogueCaCert());

  auto tls = TlsContext::Load(certs.path(), "AWS IoT Core Client");
  ASSERT_TRUE(tls) << tls.error().text();
  EXPECT_TRUE(Trusts(**tls, pki.Server().cert));
  // Neither roots-bundle.pem nor SSL_CERT_FILE, both holding the rogue root, makes the rogue
  // server's certificate trusted.
  EXPECT_FALSE(Trusts(**tls, pki.RogueServer().cert));
  EXPECT_EQ(Files(certs.path()), before);
  EXPECT_EQ(Files(tmp.path()), std::vector<std::string>{"not-a-directory"});

  certs.dir.Write("root-ca-3.pem", ReadFileText(pki.RogueCaCert()));
  EXPECT_FALSE(Trusts(**tls, pki.RogueServer().cert)) << "a loaded context does not change";
  auto again = TlsContext::Load(certs.path(), "AWS IoT Core Client");
  ASSERT_TRUE(again) << again.error().text();
  EXPECT_TRUE(Trusts(**again, pki.RogueServer().cert));
}

// The private key is the hub's identity: made owner-only when ours, refused when someone else's.
TEST_F(TlsContextTest, KeyReadableByOthersIsMadePrivateOrRefused) {
  // Own keys with group or other bits (0640, 0644) are tightened to 0600 with a warning, while
  // 0600 and 0400 stay as they are; a foreign key with other bits (0604) is refused and left
  // unchanged, a foreign 0600 key loads.
  struct Case {
    mode_t mode;
    bool foreign;  // owned by another user
    bool loads;
    mode_t after;
  } cases[] = {
      {0600, false, true, 0600}, {0400, false, true, 0400}, {0640, false, true, 0600},
      {0644, false, true, 0600}, {0604, true, false, 0604}, {0600, true, true, 0600},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(fmt::format("mode {:04o}{}", c.mode, c.foreign ? " of another user" : ""));
    test::CertDir certs(pki.CaCert(), pki.Client("hub-1"));
    const std::string key = certs.dir.File("awsiot.private.key");
    ASSERT_EQ(::chmod(key.c_str(), c.mode), 0);
    if (c.foreign && ::chown(key.c_str(), 65534, 65534) != 0) {
      // Only root can give a file away; elsewhere the foreign rows can't be set up.
      continue;
    }
    testing::LogCapture cap;
    auto tls = TlsContext::Load(certs.path(), "AWS IoT Core Client");
    EXPECT_EQ(tls.has_value(), c.loads) << (tls ? "" : tls.error().text());
    struct stat st {};
    ASSERT_EQ(::stat(key.c_str(), &st), 0);
    // 07777 keeps the permission bits and drops the file type bits.
    EXPECT_EQ(st.st_mode & 07777, c.after);
    // A warning is expected exactly when the mode changed: 0644 becoming 0600 warns, while the
    // refused 0604 key, left as is, does not.
    const bool tightened = c.mode != c.after;
    const auto lines = cap.LinesWithLevel();
    const bool warned = std::ranges::any_of(lines, [&](const std::string& l) {
      return l.starts_with("warning <AWS IoT Core Client> The private key " + key +
                           " was readable by group or others");
    });
    EXPECT_EQ(warned, tightened);
    if (!c.loads) {
      EXPECT_TRUE(tls.error().Contains("readable by group or others")) << tls.error().text();
      EXPECT_TRUE(tls.error().Contains("make it 0600")) << tls.error().text();
    }
    for (const auto& line : lines) EXPECT_EQ(line.find("PRIVATE KEY"), std::string::npos);
  }
}

TEST_F(TlsContextTest, RefusesBrokenFiles) {
  struct Case {
    const char* name;
    std::function<void(TempDir&)> spoil;
    const char* errorPart;
  };
  // Each case spoils one file of a fresh directory; the error names a missing file or states why
  // parsing failed, the last case using the key of the "other" pair.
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
    auto tls = TlsContext::Load(certs.path(), "AWS IoT Core Client");
    ASSERT_FALSE(tls) << c.name;
    EXPECT_TRUE(tls.error().Contains(c.errorPart)) << c.name << ": " << tls.error().text();
  }
}

}  // namespace
}  // namespace corvane::client
