// The daemon killed with SIGKILL at random moments while it saves its configuration, its user
// routes and its key store: every file is either still absent or complete JSON of its own shape
// with its own permissions, and the daemon starts again from it.

#include <gtest/gtest.h>
#include <openssl/evp.h>
#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <random>
#include <thread>

#include <nlohmann/json.hpp>

#include "robustness/bridge_rig.hpp"
#include "zelk/security/ecdsa_key.hpp"

namespace corvane::robustness {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

constexpr const char* kRepublishTopic = "pt:j1/mt:cmd/rt:cloud/rn:event-router/ad:1";
constexpr const char* kUser = "user-1";

std::string Base64(std::string_view bytes) {
  std::string out(4 * ((bytes.size() + 2) / 3) + 1, '\0');
  int n = EVP_EncodeBlock(reinterpret_cast<unsigned char*>(out.data()),
                          reinterpret_cast<const unsigned char*>(bytes.data()),
                          static_cast<int>(bytes.size()));
  out.resize(static_cast<size_t>(n));
  return out;
}

// One file the daemon rewrites: its mode and what a complete one holds ("" when it does).
struct SavedFile {
  std::string name;
  std::string path;
  mode_t mode;
  std::function<std::string(const json&)> shape;
  bool existed = false;
  std::string lastText{};
  int rewrites = 0;  // iterations after which the content had changed
};

std::string ConfigShape(const json& j) {
  if (!j.is_object()) return "not an object";
  if (j.value("HubId", "") != kHubId) return "HubId lost";
  if (j.value("CloudTopicPrefix", "") != kSiteId) return "CloudTopicPrefix lost";
  if (!j.contains("Brokers") || !j["Brokers"].is_array() || j["Brokers"].size() != 2)
    return "Brokers lost";
  return "";
}

std::string RoutesShape(const json& j) {
  if (!j.is_object() || !j.contains("Routes")) return "no Routes";
  const json& r = j["Routes"];
  if (r.is_null()) return "";
  if (!r.is_array()) return "Routes is not a list";
  for (const auto& route : r)
    if (!route.is_object() || !route.contains("Topic") || !route.contains("Group"))
      return "a route without Topic or Group";
  return "";
}

std::string KeysShape(const json& j) {
  if (j.is_null()) return "";
  if (!j.is_array()) return "not a list";
  for (const auto& k : j) {
    if (!k.is_object() || k.size() != 7) return "a record without its seven keys";
    if (k.value("SerializedKey", "").rfind("-----BEGIN PUBLIC KEY-----", 0) != 0)
      return "a record without its key";
  }
  return "";
}

// Checks every file; returns the faults found.
std::string CheckFiles(std::vector<SavedFile>& files) {
  std::string faults;
  for (auto& f : files) {
    struct stat st {};
    if (::stat(f.path.c_str(), &st) != 0) {
      if (f.existed) faults += f.name + ": vanished\n";
      continue;
    }
    f.existed = true;
    if ((st.st_mode & 07777) != f.mode)
      faults += f.name + ": mode " + std::to_string(st.st_mode & 07777) + "\n";
    std::string text = testing::ReadFileText(f.path);
    if (text.empty()) {
      faults += f.name + ": empty\n";
      continue;
    }
    json j = json::parse(text, nullptr, false);
    if (j.is_discarded()) {
      faults += f.name + ": not complete JSON: " + text.substr(0, 200) + "\n";
      continue;
    }
    if (auto why = f.shape(j); !why.empty()) faults += f.name + ": " + why + "\n";
    if (text != f.lastText) ++f.rewrites;
    f.lastText = std::move(text);
  }
  return faults;
}

// Sends, until stopped, the commands that make the daemon save: log level (configuration),
// route add and delete (user routes) and session starts whose key requests are answered (key
// store). Now and then a configuration update, which saves and then restarts the daemon.
class SaveDriver {
 public:
  SaveDriver(BridgeRig& rig, zelk::security::EcdsaKey& key) : rig_(rig), key_(key) {}

  // Answers the daemon's key requests (sent to the cloud's event router) for our user.
  void AnswerKeyRequest(const testing::PeerMessage& m) {
    json republish = json::parse(m.payload, nullptr, false);
    if (!republish.is_object() || !republish.contains("val") || !republish["val"].is_object() ||
        !republish.contains("props") || !republish["props"].is_object())
      return;
    const json& inner = republish["val"];
    if (inner.value("type", "") != "evt.auth.get_client_key" || !inner.contains("val") ||
        !inner["val"].is_object())
      return;
    std::string client = republish["props"].value("client_id", "");
    std::string nonce = inner["val"].value("nonce", "");
    auto sig = key_.SignES256(nonce);
    auto pub = key_.PublicJson();
    if (!sig || !pub || client.rfind("dur-", 0) != 0) return;
    nlohmann::ordered_json value = {{"signed_nonce", Base64(*sig)},
                                    {"token", "t"},
                                    {"key", {{"t", pub->T}, {"x", pub->X}, {"y", pub->Y}}},
                                    {"key_type", "pub"},
                                    {"alg", "ES256"},
                                    {"user_id", kUser},
                                    {"device_id", "dev-" + client.substr(4)}};
    Send(zelk::NewObjectMessage("cmd.auth.set_client_key", "robust", std::move(value)));
  }

  void Run(std::stop_token st, int iteration, bool updateConfig) {
    if (updateConfig) {
      nlohmann::ordered_json cfg = {{"HprInterval", 3600 + iteration}};
      Send(zelk::NewObjectMessage("cmd.corvane.update_config", "robust", std::move(cfg)));
    }
    for (int step = 0; !st.stop_requested(); ++step) {
      const int n = iteration * 1000 + step / 4;
      switch (step % 4) {
        case 0:
          Send(zelk::NewStringMessage("cmd.log.set_level", "robust", step % 8 ? "debug" : "info"));
          break;
        case 1: {
          nlohmann::ordered_json routes = nlohmann::ordered_json::array(
              {{{"Topic", "pt:j1/mt:evt/rt:app/rn:dur" + std::to_string(n) + "/ad:1"},
                {"Group", "g" + std::to_string(n)}}});
          Send(zelk::NewObjectMessage("cmd.corvane.add_routes", "robust", std::move(routes)));
          break;
        }
        case 2: {
          // Every other group goes again, so the file keeps changing size both ways.
          nlohmann::ordered_json del =
              nlohmann::ordered_json::array({{{"Group", "g" + std::to_string(n - 1)}}});
          if (n % 2) Send(zelk::NewObjectMessage("cmd.corvane.delete_routes", "robust", del));
          break;
        }
        default:
          Send(zelk::NewStrMapMessage("cmd.session.stop", "robust",
                                      {{"client-id", "dur-" + std::to_string(n - 1)}}));
          Send(zelk::NewStrMapMessage("cmd.session.start", "robust",
                                      {{"client-id", "dur-" + std::to_string(n)},
                                       {"token", "t"},
                                       {"username", kUser},
                                       {"device-id", "dev-" + std::to_string(n)}}));
      }
      std::this_thread::sleep_for(3ms);
    }
  }

 private:
  void Send(const zelk::ZelkMessage& m) {
    try {
      rig_.Command(m);
    } catch (const std::exception&) {
      // The local broker is busy or the peer reconnects; the next command will do.
    }
  }

  BridgeRig& rig_;
  zelk::security::EcdsaKey& key_;
};

TEST(Durability, KillsWhileSavingNeverLeaveATornFile) {
  BridgeRig rig;
  std::vector<SavedFile> files = {
      {.name = "config.json", .path = rig.ConfigPath(), .mode = 0600, .shape = ConfigShape},
      {.name = "user_routes.json",
       .path = rig.UserRoutesPath(),
       .mode = 0664,
       .shape = RoutesShape},
      {.name = "keys.json", .path = rig.KeyStorePath(), .mode = 0664, .shape = KeysShape},
  };
  ASSERT_EQ(CheckFiles(files), "");

  auto key = zelk::security::EcdsaKey::Generate();
  ASSERT_TRUE(key);
  SaveDriver driver(rig, *key);
  testing::MqttPeer cloudPeer(rig.cloud());
  cloudPeer.Subscribe(std::string(kSiteId) + "/" + kRepublishTopic);
  cloudPeer.OnMessage([&](const testing::PeerMessage& m) { driver.AnswerKeyRequest(m); });

  std::mt19937 gen(1216);
  constexpr int kIterations = 12;  // each start takes seconds: the brokers' connects dominate
  int killed = 0;
  for (int i = 0; i < kIterations; ++i) {
    const bool routesExisted = files[1].existed, keysExisted = files[2].existed;
    size_t from = rig.LogSize();
    ASSERT_TRUE(rig.StartAndWaitReady()) << "iteration " << i;
    // The daemon came up from the files the previous kill left.
    std::string boot = rig.LogText().substr(from);
    if (routesExisted) {
      EXPECT_EQ(boot.find("User routes can't be loaded"), std::string::npos);
    }
    if (keysExisted) {
      EXPECT_EQ(boot.find("Key store load problem"), std::string::npos);
    }

    {
      std::jthread worker([&](std::stop_token st) { driver.Run(st, i, i % 6 == 5); });
      // Every fourth kill waits for a key save first: a key exchange takes several round trips,
      // which slow sanitizer builds may never finish within the random window alone.
      if (i % 4 == 3) {
        for (auto until = std::chrono::steady_clock::now() + 20s;
             testing::ReadFileText(files[2].path) == files[2].lastText &&
             std::chrono::steady_clock::now() < until;)
          std::this_thread::sleep_for(5ms);
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20 + gen() % 400));
      if (rig.daemon().Running()) ++killed;
      rig.daemon().Signal(SIGKILL);
      rig.daemon().WaitExit(10s);
    }
    ASSERT_EQ(CheckFiles(files), "") << "after kill " << i;
  }
  ASSERT_TRUE(rig.StartAndWaitReady());
  EXPECT_EQ(FaultLines(rig.LogText()), "");

  int leftovers = 0;
  for (const auto& e : std::filesystem::directory_iterator(rig.DirPath()))
    if (e.path().filename().string().find(".tmp-") != std::string::npos) ++leftovers;
  std::printf(
      "durability: %d kills while running, rewrites config %d, user routes %d, keys %d; "
      "%d temporary files left behind\n",
      killed, files[0].rewrites, files[1].rewrites, files[2].rewrites, leftovers);
  // The loop really saved each file (how often depends on the machine's speed: slow
  // sanitizer builds manage only a few key exchanges before the kill).
  for (const auto& f : files) EXPECT_GE(f.rewrites, 1) << f.name;
}

}  // namespace
}  // namespace corvane::robustness
