#include "zelk/security/key_store.hpp"

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <nlohmann/json.hpp>

#include "support/log_capture.hpp"
#include "utils/timefmt.hpp"

namespace corvane::zelk::security {
namespace {

namespace fs = std::filesystem;

class KeyStoreTest : public ::testing::Test {
 protected:
  void SetUp() override {
    std::string tmpl = (fs::temp_directory_path() / "keystore-XXXXXX").string();
    ASSERT_NE(::mkdtemp(tmpl.data()), nullptr);
    dir_ = tmpl;
    path_ = dir_ / "pub_key_store.json";
  }
  void TearDown() override { fs::remove_all(dir_); }

  std::string ReadFile(const fs::path& p) const {
    std::ifstream in(p);
    std::stringstream s;
    s << in.rdbuf();
    return s.str();
  }
  void WriteFile(const fs::path& p, const std::string& text) const { std::ofstream(p) << text; }
  mode_t Mode(const fs::path& p) const {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0);
    return st.st_mode & 07777;
  }

  fs::path dir_;
  fs::path path_;
};

TEST_F(KeyStoreTest, FileHoldsTheSevenKeysInOrderWithNullKey) {
  KeyStore store(path_, false);
  ASSERT_TRUE(
      store.AddSerializedKey("u1", "d1", "-----BEGIN PUBLIC KEY-----\nAAA\n", "pub", "ES256"));
  std::string text = ReadFile(path_);
  auto doc = nlohmann::ordered_json::parse(text);
  ASSERT_TRUE(doc.is_array());
  ASSERT_EQ(doc.size(), 1u);
  std::vector<std::string> keys;
  for (auto& [k, v] : doc[0].items()) keys.push_back(k);
  EXPECT_EQ(keys, (std::vector<std::string>{"UserId", "DeviceId", "Algorithm", "KeyType",
                                            "SerializedKey", "EcdsaKey", "AddedAt"}));
  EXPECT_TRUE(doc[0]["EcdsaKey"].is_null());
  EXPECT_EQ(doc[0]["Algorithm"], "ES256");
  EXPECT_EQ(doc[0]["KeyType"], "pub");
  EXPECT_NE(text.find(R"("SerializedKey":"-----BEGIN PUBLIC KEY-----\nAAA\n")"), std::string::npos)
      << "compact, line breaks escaped: " << text;
  EXPECT_EQ(text.find(' ', text.find("AddedAt")), std::string::npos);

  // Whole seconds, local time, with a zone.
  std::string added = doc[0]["AddedAt"];
  EXPECT_EQ(added.find('.'), std::string::npos);
  ASSERT_TRUE(ParseRfc3339(added));
  EXPECT_LE(std::chrono::abs(*ParseRfc3339(added) - std::chrono::system_clock::now()),
            std::chrono::seconds(5));
  EXPECT_EQ(Mode(path_), 0664u);
}

TEST_F(KeyStoreTest, PrivateStoreIsOwnerOnly) {
  KeyStore store(path_, true);
  ASSERT_TRUE(store.SaveToDisk());
  EXPECT_EQ(Mode(path_), 0600u);
  EXPECT_EQ(ReadFile(path_), "[]");
}

TEST_F(KeyStoreTest, UpsertReplacesTheMatchingRecordOnly) {
  KeyStore store(path_, false);
  ASSERT_TRUE(store.UpsertSerializedKey("u1", "d1", "KEY-A", "pub", "ES256"));
  ASSERT_TRUE(store.UpsertSerializedKey("u1", "d1", "KEY-B", "pub", "ES256"));
  ASSERT_EQ(store.Records().size(), 1u);
  EXPECT_EQ(store.Records()[0].SerializedKey, "KEY-B");

  // Another algorithm is another record; both count for the user's device.
  ASSERT_TRUE(store.UpsertSerializedKey("u1", "d1", "KEY-C", "pub", "ES384"));
  ASSERT_EQ(store.Records().size(), 2u);
  EXPECT_TRUE(store.CheckIfUserHasKey("u1", "d1"));
  EXPECT_FALSE(store.CheckIfUserHasKey("u1", "d2"));
  EXPECT_FALSE(store.CheckIfUserHasKey("U1", "d1"));
  EXPECT_EQ(store.FindKey("u1", "d1", "pub", "ES384")->SerializedKey, "KEY-C");

  auto [found, st] = store.UpdateSerializedKey("u2", "d1", "KEY-D", "pub", "ES256");
  EXPECT_FALSE(found);
  EXPECT_TRUE(st);
  EXPECT_EQ(store.Records().size(), 2u);

  auto doc = nlohmann::json::parse(ReadFile(path_));
  ASSERT_EQ(doc.size(), 2u);
  EXPECT_EQ(doc[0]["SerializedKey"], "KEY-B");
  EXPECT_EQ(doc[1]["Algorithm"], "ES384");
}

TEST_F(KeyStoreTest, RestartKeepsEveryUsersKey) {
  {
    KeyStore first(path_, false);
    ASSERT_TRUE(first.AddSerializedKey("u1", "d1", "KEY-1", "pub", "ES256"));
    ASSERT_TRUE(first.AddSerializedKey("u2", "d2", "KEY-2", "pub", "ES256"));
  }
  std::string before = ReadFile(path_);
  auto second = NewKeyStore(path_, false);
  EXPECT_TRUE(second->CheckIfUserHasKey("u1", "d1"));
  ASSERT_TRUE(second->AddSerializedKey("u3", "d3", "KEY-3", "pub", "ES256"));

  auto doc = nlohmann::json::parse(ReadFile(path_));
  ASSERT_EQ(doc.size(), 3u);
  EXPECT_EQ(doc[0]["UserId"], "u1");
  EXPECT_EQ(doc[1]["UserId"], "u2");
  EXPECT_EQ(doc[2]["UserId"], "u3");
  // Records read back are written back unchanged, AddedAt included.
  auto old = nlohmann::json::parse(before);
  EXPECT_EQ(doc[0], old[0]);
  EXPECT_EQ(doc[1], old[1]);
}

TEST_F(KeyStoreTest, MissingOrEmptyFileIsAnEmptyStore) {
  KeyStore store(path_, false);
  EXPECT_TRUE(store.Load());
  EXPECT_TRUE(store.Records().empty());
  for (const char* text : {"", "  \n", "null", "[]"}) {
    WriteFile(path_, text);
    EXPECT_TRUE(store.Load()) << text;
    EXPECT_TRUE(store.Records().empty()) << text;
    EXPECT_TRUE(fs::exists(path_)) << text;
  }
}

TEST_F(KeyStoreTest, BrokenFileIsMovedAsideNotOverwritten) {
  for (const char* text : {"[{\"UserId\":\"u1\"", "{\"UserId\":\"u1\"}", "42"}) {
    WriteFile(path_, text);
    testing::LogCapture cap;
    auto store = NewKeyStore(path_, false);
    EXPECT_TRUE(store->Records().empty()) << text;
    EXPECT_TRUE(cap.Contains("<key-man> Key store load problem")) << text;
    EXPECT_FALSE(fs::exists(path_)) << text;
    EXPECT_EQ(ReadFile(fs::path(path_) += ".bad"), text);
    ASSERT_TRUE(store->AddSerializedKey("u9", "d9", "KEY", "pub", "ES256"));
    EXPECT_EQ(ReadFile(fs::path(path_) += ".bad"), text) << "the save must not touch it";
    fs::remove(path_);
  }
}

TEST_F(KeyStoreTest, UndecodableRecordsAreSkipped) {
  WriteFile(path_, R"([{"UserId":"u1","DeviceId":"d1","Algorithm":"ES256","KeyType":"pub",)"
                   R"("SerializedKey":"K1","EcdsaKey":null,"AddedAt":"2024-03-05T14:07:09Z"},)"
                   R"({"UserId":7,"DeviceId":"d2"},"junk",)"
                   R"({"userid":"u3","DEVICEID":"d3","Extra":1,"KeyType":null}])");
  KeyStore store(path_, false);
  auto st = store.Load();
  EXPECT_FALSE(st);
  auto records = store.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].AddedAt, "2024-03-05T14:07:09Z");
  EXPECT_EQ(records[1].UserId, "u3");
  EXPECT_EQ(records[1].DeviceId, "d3");
  EXPECT_EQ(records[1].KeyType, "");
}

TEST(KeyStoreFile, TextOfRecordsByteForByte) {
  std::vector<KeyRecord> records(2);
  records[0] = {
      "u<1>", "d&1", "ES256", "pub", "-----BEGIN PUBLIC KEY-----\nA\"B\n", "2024-03-05T14:07:09Z"};
  EXPECT_EQ(
      EncodeKeyRecords(records).value(),
      R"([{"UserId":"u\u003c1\u003e","DeviceId":"d\u00261","Algorithm":"ES256","KeyType":"pub",)"
      R"("SerializedKey":"-----BEGIN PUBLIC KEY-----\nA\"B\n","EcdsaKey":null,)"
      R"("AddedAt":"2024-03-05T14:07:09Z"},{"UserId":"","DeviceId":"","Algorithm":"",)"
      R"("KeyType":"","SerializedKey":"","EcdsaKey":null,"AddedAt":""}])");
  EXPECT_EQ(EncodeKeyRecords({}).value(), "[]");
}

TEST_F(KeyStoreTest, EcdsaKeyIsNeverRead) {
  WriteFile(path_,
            R"([{"UserId":"u1","EcdsaKey":{"D":5},"ecdsakey":[1]},{"userId":"u2","USERID":"u3"}])");
  KeyStore store(path_, false);
  ASSERT_TRUE(store.Load());
  auto records = store.Records();
  ASSERT_EQ(records.size(), 2u);
  EXPECT_EQ(records[0].UserId, "u1");
  EXPECT_EQ(records[1].UserId, "u3");  // of two case variants, the first in byte order
}

TEST_F(KeyStoreTest, FailedSaveKeepsTheRecordForTheNextSave) {
  fs::path blocked = dir_ / "sub";
  KeyStore store(blocked / "pub_key_store.json", false);
  WriteFile(blocked, "a file where the directory should be");
  auto st = store.AddSerializedKey("u1", "d1", "KEY-1", "pub", "ES256");
  ASSERT_FALSE(st);
  EXPECT_TRUE(store.CheckIfUserHasKey("u1", "d1"));

  fs::remove(blocked);
  fs::create_directory(blocked);
  ASSERT_TRUE(store.AddSerializedKey("u2", "d2", "KEY-2", "pub", "ES256"));
  auto doc = nlohmann::json::parse(ReadFile(blocked / "pub_key_store.json"));
  EXPECT_EQ(doc.size(), 2u);
  // No temporary file is left behind.
  size_t files = 0;
  for (auto& e : fs::directory_iterator(blocked)) files += e.is_regular_file();
  EXPECT_EQ(files, 1u);
}

}  // namespace
}  // namespace corvane::zelk::security
