// `corvane --check` on a hub's files: each case is a good hub with one thing spoilt, run through
// the real binary. Every case also proves that the check wrote nothing and printed no secret.

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/pki.hpp"
#include "support/process.hpp"
#include "support/tempdir.hpp"

namespace corvane {
namespace {

namespace fs = std::filesystem;
using json = nlohmann::json;
using testing::ReadFileText;
using testing::TempDir;

constexpr const char* kPassword = "local-secret-5d1c";
constexpr const char* kHubId = "hub-check-1";

// Truncates and rewrites the file, then sets its mode with chmod rather than leaving it to the
// umask, so each file starts from a known mode (0600 unless given); the key-mode cases and the
// good hub's "key mode: 0600" line depend on that.
void WriteFile(const std::string& path, const std::string& text, mode_t mode = 0600) {
  std::ofstream(path, std::ios::trunc) << text;
  ::chmod(path.c_str(), mode);
}

// A hub folder as the daemon finds it: configuration, certificates, hub-id mark, log folder.
struct Hub {
  // Builds a complete good hub; every case starts from one and spoils a single thing. Nothing of
  // `config` reaches disk until WriteConfig, so spoilers may edit it freely first.
  explicit Hub(testing::TestPki& p) : pki(p) {
    // The certs folder must exist before the certificate files are written into it below.
    fs::create_directories(certs);
    fs::create_directories(dir.File("log"));
    WriteFile(dir.File("hub_id"), kHubId);
    // The root CA is made readable by all, while the client certificate and key keep WriteFile's
    // 0600 default.
    WriteFile(certs + "/root-ca-1.pem", ReadFileText(pki.CaCert()), 0644);
    // The hub id passed here is the one the good hub expects in "certificate: CN=hub-check-1", so
    // kHubId and that line must change together.
    InstallCertificate(pki.Client(kHubId));
    // Cases reach into this by position: Brokers[0] is the local broker and Brokers[1] the cloud
    // one, which the port, password and erase cases rely on.
    config = {{"Brokers",
               {{{"Name", "local"},
                 {"Host", "127.0.0.1"},
                 {"Port", 1883},
                 {"ClientId", "corvane"},
                 {"Username", "corvane"},
                 {"Password", kPassword},
                 {"CleanSession", true}},
                {{"Name", "awsiot"},
                 {"Host", "127.0.0.1"},
                 {"Port", 8883},
                 {"CertDir", certs},
                 {"CleanSession", true}}}},
              {"LogFile", dir.File("log/corvane.log")},
              {"LogLevel", "info"},
              {"CloudTopicPrefix", "site-check-1"},
              {"HubIdPath", dir.File("hub_id")},
              {"HubId", kHubId},
              {"BackendVersion", 2},
              {"EnvName", "prod"},
              {"HubRegistrationUrlV2", "https://127.0.0.1:1/hubs/factory"},
              {"SiteStructApiUrl", "https://127.0.0.1:1/graph/"},
              {"HprEndpoint", "https://127.0.0.1:1/hubs"},
              {"HprInterval", 0},
              {"InternetConnectionChecker",
               {{"Network", "tcp"}, {"Address", "127.0.0.1:1"}, {"Timeout", "1s"}}}};
  }

  // Replaces certificate and key together; the mismatched-key case therefore rewrites only the key
  // file instead of calling this.
  void InstallCertificate(const testing::CertFiles& files) {
    WriteFile(certs + "/awsiot.crt", ReadFileText(files.cert));
    WriteFile(certs + "/awsiot.private.key", ReadFileText(files.key));
  }
  // Run reads this path after each check to look for key lines in the output, and the key-mode
  // cases chmod it.
  std::string Key() const { return certs + "/awsiot.private.key"; }
  std::string ConfigPath() const { return dir.File("config.json"); }
  // `rawConfig` wins over `config`, so a case can write text that is not valid JSON; otherwise the
  // JSON is written with two-space indents.
  void WriteConfig() const { WriteFile(ConfigPath(), rawConfig ? *rawConfig : config.dump(2)); }

  // The PKI is owned by the suite's static pointer and must outlive every Hub that refers to it.
  testing::TestPki& pki;
  // Declared before `certs`, so it is constructed first and `certs` can be initialised from
  // dir.File.
  TempDir dir{"corvane-check"};
  std::string certs = dir.File("certs");
  json config;
  std::optional<std::string> rawConfig;  // written instead of `config` when set
};

// Everything below `root`: type, mode, size, modification time and content.
std::map<std::string, std::string> Snapshot(const std::string& root) {
  std::map<std::string, std::string> out;
  // Walks every entry under the hub folder, folders included.
  for (const auto& e : fs::recursive_directory_iterator(root)) {
    // lstat describes a link itself rather than its target, so a replaced link shows as a change.
    struct stat st {};
    ::lstat(e.path().c_str(), &st);
    // Keyed by full path; the value joins mode, size, modification time to the nanosecond and, for
    // regular files, the content. A folder's time changes when an entry is added or removed, so
    // even a file created and deleted again inside the hub is caught.
    out[e.path().string()] = std::to_string(st.st_mode) + " " + std::to_string(st.st_size) + " " +
                             std::to_string(st.st_mtim.tv_sec) + "." +
                             std::to_string(st.st_mtim.tv_nsec) + " " +
                             (e.is_regular_file() ? ReadFileText(e.path()) : "");
  }
  return out;
}

struct CheckRun {
  // Stays -1 until RunCommandCapture sets it.
  int status = -1;
  std::string out, err;
};

class CheckTest : public ::testing::Test {
 protected:
  // One PKI is made for the whole suite and shared by every Hub of every test; TearDownTestSuite
  // frees it after the last.
  static void SetUpTestSuite() { pki = std::make_unique<testing::TestPki>(); }
  static void TearDownTestSuite() { pki.reset(); }

  // Runs the check on `hub` and asserts what every run must keep: no file written anywhere
  // (temp files included), no password and no key material on the output.
  CheckRun Run(const Hub& hub, std::vector<std::string> flags) {
    // A fresh folder outside the hub, so capturing output and temp files does not itself change
    // the hub's snapshot.
    TempDir io{"corvane-check-io"};
    fs::create_directories(io.File("tmp"));
    // Taken before the binary starts, to compare with the state after it ends.
    const auto before = Snapshot(hub.dir.path());
    // The flags always come before "-c <config>".
    std::vector<std::string> argv = {CORVANE_BIN};
    argv.insert(argv.end(), flags.begin(), flags.end());
    argv.insert(argv.end(), {"-c", hub.ConfigPath()});
    CheckRun r;
    // TMPDIR points at an empty folder, so any temp file made there and left behind is found by
    // the check below.
    r.status = testing::RunCommandCapture(argv, io.File("out"), io.File("err"),
                                          {"TMPDIR=" + io.File("tmp")});
    r.out = ReadFileText(io.File("out"));
    r.err = ReadFileText(io.File("err"));
    // EXPECT rather than ASSERT, so the result is still returned and the caller's own checks still
    // run.
    EXPECT_EQ(Snapshot(hub.dir.path()), before) << "the check changed the hub's files";
    EXPECT_TRUE(fs::is_empty(io.File("tmp"))) << "the check left temp files";
    EXPECT_EQ(r.out.find(kPassword), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("PRIVATE KEY"), std::string::npos) << r.out;
    std::string key = ReadFileText(hub.Key());
    // Starts after the first newline, skipping the header line. Each line longer than 16
    // characters that does not begin with "-----" is searched for in the output. For a PEM key
    // "-----BEGIN…\n<64 chars>\n<rest>\n-----END…\n", both body lines are searched for; the loop
    // stops once the END line's newline is the last character, or when no newline follows.
    for (size_t at = key.find('\n'); at != std::string::npos && at + 1 < key.size();) {
      size_t end = key.find('\n', at + 1);
      std::string line = key.substr(at + 1, end - at - 1);
      if (line.size() > 16 && !line.starts_with("-----")) {
        EXPECT_EQ(r.out.find(line), std::string::npos) << "key material printed";
      }
      at = end;
    }
    return r;
  }

  static std::unique_ptr<testing::TestPki> pki;
};

std::unique_ptr<testing::TestPki> CheckTest::pki;

// Splits on '\n'. A trailing newline adds no empty last line: "a\n\nb\n" gives "a", "", "b"; empty
// text gives no lines.
std::vector<std::string> Lines(const std::string& text) {
  std::vector<std::string> out;
  size_t at = 0;
  while (at < text.size()) {
    size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    out.push_back(text.substr(at, end - at));
    at = end + 1;
  }
  return out;
}

// `prefix` begins the line; "~text": the line holds text.
bool HasLineStarting(const std::string& text, const std::string& prefix) {
  // A leading '~' turns the prefix test into a search anywhere in the line: "~/spool: 1000"
  // matches "ok      spool: /tmp/x/spool: 1000 …".
  for (const auto& l : Lines(text))
    if (prefix.starts_with('~') ? l.contains(prefix.substr(1)) : l.starts_with(prefix)) return true;
  return false;
}

TEST_F(CheckTest, ReportsEachSpoiltPartOfTheHub) {
  struct Case {
    const char* name;
    std::function<void(Hub&)> spoil;
    int status;
    // Only these lines are checked; other output lines are ignored, so each case lists just what
    // its spoil should change.
    std::vector<std::string> lines;  // expected line beginnings
  };
  testing::TestPki& p = *pki;
  const std::vector<Case> cases = {
      {"good hub",
       [](Hub&) {},
       0,
       {"ok      config: parses",
        "ok      broker local: 127.0.0.1:1883, user \"corvane\", password set",
        "ok      broker awsiot: 127.0.0.1:8883, certificates in ",
        "ok      backend: 2 (BackendVersion in the configuration)", "ok      hub id: hub-check-1",
        "ok      site id: site-check-1 (paired)",
        "ok      root CAs: 1 certificate (root-ca-1.pem: 1)",
        "ok      certificate: CN=hub-check-1, issued by CN=corvane-ca",
        "ok      certificate expiry: valid until ",
        "ok      private key: EC 256-bit, matches the certificate",
        "ok      key mode: 0600 (owner only)",
        "ok      routes: SDU table (16 built-in) + 0 user routes"}},
      {"expired certificate",
       [&](Hub& h) { h.InstallCertificate(p.ClientValidFor(kHubId, -1)); },
       1,
       {"error   certificate expiry: expired on "}},
      {"certificate ending within 30 days",
       [&](Hub& h) { h.InstallCertificate(p.ClientValidFor(kHubId, 10)); },
       0,
       {"warning certificate expiry: expires on "}},
      {"key of another certificate",
       [&](Hub& h) { WriteFile(h.Key(), ReadFileText(p.Client("other-hub").key)); },
       1,
       {"error   private key: awsiot.private.key does not match awsiot.crt"}},
      {"key readable by all",
       [](Hub& h) { ::chmod(h.Key().c_str(), 0644); },
       1,
       {"error   key mode: awsiot.private.key is mode 0644: open to all users"}},
      {"key readable by the group",
       [](Hub& h) { ::chmod(h.Key().c_str(), 0640); },
       1,
       {"error   key mode: awsiot.private.key is mode 0640: open to its group"}},
      {"no root CA file",
       [](Hub& h) { fs::remove(h.certs + "/root-ca-1.pem"); },
       1,
       {"error   root CAs: open "}},
      {"root CA file without a certificate",
       [&](Hub& h) { WriteFile(h.certs + "/root-ca-1.pem", "not a certificate\n"); },
       1,
       {"error   root CAs: root-ca-1.pem holds no PEM certificate"}},
      {"hub not registered yet",
       [](Hub& h) {
         // With both certificate and key gone the hub reads as not yet registered: a warning and
         // exit status 0, not an error.
         fs::remove(h.certs + "/awsiot.crt");
         fs::remove(h.Key());
       },
       0,
       {"warning certificate: "}},
      {"local port out of range",
       [](Hub& h) { h.config["Brokers"][0]["Port"] = 70000; },
       1,
       {"error   broker local: Port 70000 is out of range (1-65535)"}},
      {"cloud port zero",
       [](Hub& h) { h.config["Brokers"][1]["Port"] = 0; },
       1,
       {"error   broker awsiot: Port 0 is out of range (1-65535)"}},
      {"no cloud broker entry",
       [](Hub& h) { h.config["Brokers"].erase(1); },
       1,
       {"error   broker awsiot: no entry named \"awsiot\""}},
      {"site id with a level separator",
       [](Hub& h) { h.config["CloudTopicPrefix"] = "site/1"; },
       1,
       {"error   site id: \"site/1\" can't be a topic level"}},
      {"site id with a wildcard",
       [](Hub& h) { h.config["CloudTopicPrefix"] = "site+1"; },
       1,
       {"error   site id: \"site+1\" can't be a topic level"}},
      {"not JSON", [](Hub& h) { h.rawConfig = "{\"Brokers\": ["; }, 1, {"error   config: "}},
      {"log level that is no level",
       [](Hub& h) { h.config["LogLevel"] = "verbose"; },
       0,
       {"warning log level: \"verbose\" is not a level name"}},
      {"report interval below -1",
       [](Hub& h) { h.config["HprInterval"] = -5; },
       1,
       {"error   report interval: HprInterval -5 is out of range"}},
      {"report interval above 30 days",
       [](Hub& h) { h.config["HprInterval"] = 2592001; },
       1,
       {"error   report interval: HprInterval 2592001 is out of range"}},
      {"backend version 3",
       [](Hub& h) { h.config["BackendVersion"] = 3; },
       1,
       {"error   backend: BackendVersion 3 is out of range"}},
      {"broken user routes file",
       [](Hub& h) { WriteFile(h.dir.File("user_routes.json"), "[", 0664); },
       0,
       {"warning routes: ", "ok      routes: SDU table (16 built-in) + 0 user routes"}},
      {"site route on an unpaired hub",
       [](Hub& h) {
         // An empty prefix reads as an unpaired hub; the user route with CloudPrefixType 0 then
         // draws the site-prefix warning, and the route table switches to HUB.
         h.config["CloudTopicPrefix"] = "";
         WriteFile(
             h.dir.File("user_routes.json"),
             R"({"Routes":[{"TypeName":"local-to-cloud","Topic":"pt:j1/mt:evt/rt:app/rn:x/ad:1","CloudPrefixType":0,"Group":"g"}]})",
             0664);
       },
       0,
       {"ok      site id: none: the hub is not paired to a site",
        "warning routes: user route pt:j1/mt:evt/rt:app/rn:x/ad:1 uses the site prefix",
        "ok      routes: HUB table (4 built-in) + 1 user route"}},
      {"multi-dwelling site",
       [](Hub& h) { h.config["SiteType"] = "mdu"; },
       0,
       {"ok      routes: MDU table (12 built-in) + 0 user routes"}},
      {"no spool: in memory",
       [](Hub&) {},
       0,
       {"ok      spool: none: held messages stay in memory (2000 messages / 4194304 bytes), 4 "
        "alarm filters first, expiry 86400 s"}},
      {"spool with held messages",
       [](Hub& h) {
         // One 1000-byte segment, one high-priority filter and a zero MessageTtl give "1000 bytes
         // held …, 1 alarm filter first, no expiry".
         fs::create_directory(h.dir.File("spool"));
         WriteFile(h.dir.File("spool/o-0000000000000001.seg"), std::string(1000, 'x'), 0600);
         h.config["Forwarding"] = {
             {"SpoolDir", h.dir.File("spool")}, {"HighPriority", {"a/#"}}, {"MessageTtl", 0}};
       },
       0,
       {"ok      spool: /",
        "~/spool: 1000 bytes held of 16777216, 1 alarm filter first, no expiry"}},
      {"spool to be created",
       [](Hub& h) {
         // The parent folder exists but the spool folder does not, which the check reports as
         // created at start.
         h.config["Forwarding"] = {{"SpoolDir", h.dir.File("spool")}};
       },
       0,
       {"~/spool (created at start), up to 16777216 bytes"}},
      {"spool under a missing folder",
       [](Hub& h) {
         // Here even the parent is missing: a warning, yet still exit status 0.
         h.config["Forwarding"] = {{"SpoolDir", h.dir.File("no/spool")}};
       },
       0,
       {"warning spool: /"}},
      {"spool on a file",
       [](Hub& h) {
         // Points the spool at the configuration file itself, a file rather than a folder.
         h.config["Forwarding"] = {{"SpoolDir", h.ConfigPath()}};
       },
       0,
       {"warning spool: /"}},
      {"misspelt keys",
       [](Hub& h) {
         h.config["Brokers"][0]["Pasword"] = "x";
         // The same key in other letter case counts as known, so only the two misspellings are
         // reported.
         h.config["logfile"] = h.config["LogFile"];  // another case of a known key: fine
         h.config["Fowarding"] = json::object();
       },
       0,
       {"ok      config: parses",
        "warning config: unknown keys Fowarding, Brokers[0].Pasword: ignored (misspelt?)"}},
  };
  // Each case gets its own Hub and folder, so spoils never carry over.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub(p);
    // Spoil before WriteConfig so config edits reach the file; spoils on files (chmod, remove) act
    // on disk directly.
    c.spoil(hub);
    hub.WriteConfig();
    CheckRun r = Run(hub, {"--check"});
    EXPECT_EQ(r.status, c.status) << r.out << r.err;
    // Every line of the check goes to standard output; standard error stays empty even on errors.
    EXPECT_EQ(r.err, "");
    for (const auto& l : c.lines) EXPECT_TRUE(HasLineStarting(r.out, l)) << l << "\n" << r.out;
    // The summary line starts with the configuration path and says passes or fails in step with
    // the exit status.
    const std::string summary = hub.ConfigPath() + (c.status == 0 ? " passes" : " fails");
    EXPECT_TRUE(HasLineStarting(r.out, summary)) << r.out;
    if (std::string(c.name) == "good hub") {
      EXPECT_FALSE(HasLineStarting(r.out, "warning")) << r.out;
      EXPECT_FALSE(HasLineStarting(r.out, "error")) << r.out;
    }
  }
}

// The JSON form carries the very checks of the text form, and the facts a tool wants.
TEST_F(CheckTest, JsonHoldsTheSameChecksAsTheText) {
  Hub hub(*pki);
  // An unknown level name gives exactly one warning while the exit status stays 0.
  hub.config["LogLevel"] = "loud";
  hub.WriteConfig();
  CheckRun text = Run(hub, {"-t"});
  // The text run uses the short "-t" and this one single-dash flags, so both spellings are covered
  // by the comparison below.
  CheckRun js = Run(hub, {"-check", "-json"});
  ASSERT_EQ(text.status, 0) << text.out;
  ASSERT_EQ(js.status, 0) << js.out;
  json j = json::parse(js.out);
  EXPECT_EQ(j["ok"], true);
  EXPECT_EQ(j["errors"], 0);
  EXPECT_EQ(j["warnings"], 1);
  EXPECT_EQ(j["backendVersion"], 2);
  EXPECT_EQ(j["hubId"], kHubId);
  EXPECT_EQ(j["siteId"], "site-check-1");
  EXPECT_EQ(j["env"], "prod");
  EXPECT_EQ(j["routes"], (json{{"table", "SDU"}, {"builtIn", 16}, {"user", 0}}));
  EXPECT_TRUE(j["certificateNotAfter"].is_string());
  auto lines = Lines(text.out);
  // The text form has one line per JSON check, in the same order, plus the closing summary line.
  ASSERT_EQ(lines.size(), j["checks"].size() + 1);  // + the summary
  for (size_t i = 0; i < j["checks"].size(); ++i) {
    const auto& c = j["checks"][i];
    std::string status = c["status"];
    // Pads the status to the eight-character column: "ok" becomes "ok      ", "warning" becomes
    // "warning ".
    status.resize(8, ' ');
    EXPECT_EQ(lines[i],
              status + c["check"].get<std::string>() + ": " + c["detail"].get<std::string>());
  }

  // A negative port turns the same hub into a failing one, with exit status 1 and "ok" false.
  hub.config["Brokers"][0]["Port"] = -1;
  hub.WriteConfig();
  js = Run(hub, {"--check", "--json"});
  EXPECT_EQ(js.status, 1);
  EXPECT_EQ(json::parse(js.out)["ok"], false);
}

// The unit's check before each start prints only the problems and fails only on those that keep
// the daemon from starting: certificate troubles are the daemon's to sort out (it registers the
// hub), a default replaces an out-of-range report interval.
TEST_F(CheckTest, PreStartFailsOnlyWhatStopsTheDaemon) {
  struct Case {
    const char* name;
    std::function<void(Hub&)> spoil;
    // `full` is the expected exit of a plain --check, `preStart` that of --check --pre-start.
    int full, preStart;
  };
  testing::TestPki& p = *pki;
  const std::vector<Case> cases = {
      {"good hub", [](Hub&) {}, 0, 0},
      {"expired certificate", [&](Hub& h) { h.InstallCertificate(p.ClientValidFor(kHubId, -1)); },
       1, 0},
      {"key readable by all", [](Hub& h) { ::chmod(h.Key().c_str(), 0644); }, 1, 0},
      {"no root CA file", [](Hub& h) { fs::remove(h.certs + "/root-ca-1.pem"); }, 1, 0},
      {"report interval out of range", [](Hub& h) { h.config["HprInterval"] = -5; }, 1, 0},
      {"not JSON", [](Hub& h) { h.rawConfig = "{"; }, 1, 1},
      {"no cloud broker entry", [](Hub& h) { h.config["Brokers"].erase(1); }, 1, 1},
      {"local port out of range", [](Hub& h) { h.config["Brokers"][0]["Port"] = 0; }, 1, 1},
      {"backend version 3", [](Hub& h) { h.config["BackendVersion"] = 3; }, 1, 1},
      {"site id with a wildcard", [](Hub& h) { h.config["CloudTopicPrefix"] = "s+1"; }, 1, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub(p);
    c.spoil(hub);
    hub.WriteConfig();
    // Run asserts that each of the three runs leaves the hub unchanged, so all three see the same
    // hub.
    CheckRun full = Run(hub, {"--check"});
    CheckRun pre = Run(hub, {"--check", "--pre-start"});
    CheckRun js = Run(hub, {"--check", "--json"});
    EXPECT_EQ(full.status, c.full) << full.out;
    EXPECT_EQ(pre.status, c.preStart) << pre.out;
    // The JSON "startable" flag must agree with the pre-start exit status.
    EXPECT_EQ(json::parse(js.out)["startable"], c.preStart == 0) << js.out;
    EXPECT_FALSE(HasLineStarting(pre.out, "ok ")) << pre.out;
    // The same problems as the full check, in the same words.
    for (const auto& l : Lines(full.out)) {
      if (l.starts_with("error") || l.starts_with("warning")) {
        // Appending "\n" makes each problem line match up to its end in the pre-start output, not
        // just as a prefix.
        EXPECT_NE(pre.out.find(l + "\n"), std::string::npos) << l << "\n" << pre.out;
      }
    }
    const auto summary = Lines(pre.out).back();
    // A clean hub passes; problems that block nothing, like an expired certificate (full 1,
    // preStart 0), end in "(none stops …)"; blocking ones end in "(corvane is not started)".
    const std::string ending = c.full == 0       ? "passes the check: 0 errors, 0 warnings"
                               : c.preStart == 0 ? " (none stops corvane from starting)"
                                                 : " (corvane is not started)";
    EXPECT_TRUE(summary.ends_with(ending)) << summary;
  }
}

// The packaged example, its hosts on loopback, passes once the root certificate is in place: an
// unregistered hub, with the two warnings that says.
TEST_F(CheckTest, PackagedExamplePassesOnceCertificatesAreInPlace) {
  Hub hub(*pki);
  // Without certificate and key the hub reads as unregistered, which gives one of the two expected
  // warnings.
  fs::remove(hub.certs + "/awsiot.crt");
  fs::remove(hub.Key());
  json example =
      json::parse(ReadFileText(std::string(CORVANE_SOURCE_DIR) + "/packaging/config.example.json"));
  // Only hosts, endpoints and local paths are redirected; every other key is checked as shipped.
  for (auto& b : example["Brokers"]) b["Host"] = "127.0.0.1";
  example["Brokers"][1]["CertDir"] = hub.certs;
  example["InternetConnectionChecker"]["Address"] = "127.0.0.1:1";
  for (const char* key : {"HubRegistrationUrlV2", "SiteStructApiUrl", "HprEndpoint"})
    example[key] = "https://127.0.0.1:1/" + std::string(key);
  example["HubIdPath"] = hub.dir.File("hub_id");
  // The package makes the spool's folder; here it is the test's.
  EXPECT_EQ(example["Forwarding"]["SpoolDir"], "/var/lib/corvane/spool");
  example["Forwarding"]["SpoolDir"] = hub.dir.File("spool");
  hub.config = example;
  hub.WriteConfig();
  CheckRun r = Run(hub, {"--check"});
  EXPECT_EQ(r.status, 0) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "warning hub id: empty")) << r.out;
  EXPECT_TRUE(HasLineStarting(r.out, "warning certificate: ")) << r.out;
  int warnings = 0;
  // Counts lines that begin with "warning"; exactly the two named above are allowed.
  for (const auto& l : Lines(r.out)) warnings += l.starts_with("warning");
  EXPECT_EQ(warnings, 2) << r.out;
}

// A configuration the parser or the record codec refuses must not carry the refused value, or the
// parser's view of the text around it, into any output: the check's text, its JSON, or the
// daemon's start-up lines (the journal keeps those). The error names the key and the type.
TEST_F(CheckTest, RefusedConfigurationNeverPrintsTheValue) {
  struct Case {
    const char* name;
    const char* secret;
    std::string text;
    std::vector<std::string> named;  // what the error must name
  };
  // An unfinished object that ends just before the local broker's Password; each case appends a
  // broken or wrongly typed value.
  const std::string head = R"({"LogLevel":"info","Brokers":[{"Name":"local","Host":"127.0.0.1",)";
  const std::vector<Case> cases = {
      {"password not closed before the line ends",
       "S3cretPW-local",
       head + "\"Password\":\"S3cretPW-local,\n\"Port\":1883}]}",
       {"line 2", "control character"}},
      {"password not closed before the file ends",
       "S3cretPW-eof",
       head + "\"Password\":\"S3cretPW-eof",
       {"missing closing quote"}},
      {"password with a bad escape", "Pw9x7k", head + R"("Password":"Pw9x7k\q"}]})", {"string"}},
      {"password as a number",
       "123456789",
       head + R"("Password":123456789}]})",
       {"BrokerConfig.Password", "of type string"}},
      {"password as a fraction",
       "98765.4321",
       head + R"("Password":98765.4321}]})",
       {"BrokerConfig.Password", "of type string"}},
      {"hub id as a number",
       "777123777",
       R"({"HubId":777123777})",
       {"Config.HubId", "of type string"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Hub hub(*pki);
    // Written verbatim, not re-serialised, so the malformed text reaches the binary unchanged.
    hub.rawConfig = c.text;
    hub.WriteConfig();
    CheckRun text = Run(hub, {"--check"});
    CheckRun js = Run(hub, {"--check", "--json"});
    EXPECT_EQ(text.status, 1);
    EXPECT_EQ(js.status, 1);
    ASSERT_TRUE(HasLineStarting(text.out, "error   config: ")) << text.out;
    for (const auto& n : c.named) EXPECT_NE(text.out.find(n), std::string::npos) << text.out;
    // The configuration check is the first entry of the JSON checks.
    EXPECT_EQ(json::parse(js.out)["checks"][0]["status"], "error") << js.out;

    // The daemon's start-up, as the supervisor runs it (its pause before the exit shortened).
    TempDir io{"corvane-check-io"};
    // The daemon looks for the hub's own files under this folder rather than the real hub paths.
    fs::create_directories(io.File("hub"));
    const int status = testing::RunCommandCapture(
        {CORVANE_BIN, "-c", hub.ConfigPath()}, io.File("out"), io.File("err"),
        {"CORVANE_TEST_TIMINGS_SCALE=0.01", "CORVANE_TEST_HUB_ROOT=" + io.File("hub")});
    const std::string daemon = ReadFileText(io.File("out")) + ReadFileText(io.File("err"));
    EXPECT_EQ(status, 1) << daemon;
    EXPECT_NE(daemon.find("Can't load config file .Err : "), std::string::npos) << daemon;

    // The secret and the parser's "last read" context must be absent from all five outputs: both
    // check forms, their standard error, and the daemon's start-up.
    for (const std::string& out : {text.out, js.out, text.err, js.err, daemon}) {
      EXPECT_EQ(out.find(c.secret), std::string::npos) << out;
      EXPECT_EQ(out.find("last read"), std::string::npos) << out;
    }
  }
}

}  // namespace
}  // namespace corvane
