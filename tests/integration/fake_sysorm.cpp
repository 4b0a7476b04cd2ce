/*
 * Implements FakeSysorm. The constructor loads a default answer for each of the three report
 * commands and subscribes the peer to the sysorm command topic. Handle runs on the peer's thread:
 * it records every parsed request and looks up the answer for the request's type under the same
 * lock that Answer, Silence and SilenceAll take. It publishes a reply only when there is an answer
 * and a response topic. Answers are stored as optionals, so a silenced type stays in the map with
 * no value.
 */
#include "integration/fake_sysorm.hpp"

#include "zelk/value.hpp"

namespace corvane::testing {

// Two CPUs, one host, one eth0 interface and one LTE connection whose "stats" key is lower case.
// Client tests compare against these values, so any change here needs matching changes there.
std::string FakeSysorm::DefaultFullReport() {
  return R"({"osInfo":{"cpu":[{"cpu":0,"vendorId":"ARM","family":"","model":"10","physicalId":"",)"
         R"("cores":1,"modelName":"ARMv7 Processor rev 10 v7l","mhz":996},{"cpu":1,)"
         R"("modelName":"second cpu"}],"host":{"hostname":"hub","uptime":86400,"bootTime":1,)"
         R"("procs":120,"os":"linux","platform":"debian","platformFamily":"debian",)"
         R"("platformVersion":"12.5","kernelVersion":"6.1.0-armv7","hostid":"abc"},)"
         R"("netInterfaces":[{"mtu":1500,"name":"eth0","hardwareaddr":"aa:bb","flags":["up"],)"
         R"("addrs":[{"addr":"192.168.1.2/24"}]}],"wanConnections":[{"interfaceIp":"10.1.2.3",)"
         R"("connectionType":"lte","interfaceName":"wwan0","modemModel":"EC25",)"
         R"("modemVersion":"R07","networkProvider":"Telia","iccid":"8946","imei":"3564",)"
         R"("imsi":"2400","stats":{"modemReconnects":3,"rsrp":-97.5,"rsrq":-11,"sinr":7.25,)"
         R"("rssi":-65,"cid":"1A2B","mode":"LTE","sessionUptime":3600,"txBytes":1000,)"
         R"("rxBytes":2000}}]},"hardware":{"mobileNet":{"operator":"Telia","iccid":"8946"}}})";
}

// Values such as 0.125, 0.25 and 39.0625 are exact in binary, which lets tests compare doubles
// with EXPECT_EQ.
std::string FakeSysorm::DefaultActivityReport() {
  return R"({"cpu":{"load1":0.5,"load5":0.25,"load15":0.125},"hdd":{"path":"/","fstype":"ext4",)"
         R"("total":8000,"free":6000,"used":2000,"usedPercent":25},"mem":{"total":1024,)"
         R"("available":512,"used":400,"usedPercent":39.0625,"free":300,"swapTotal":256,)"
         R"("swapUsed":64,"swapFree":192,"swapUsedPercent":25},"net":{"connStats":[{"fd":3,)"
         R"("family":2,"type":1,"localaddr":{"ip":"127.0.0.1","port":1883},)"
         R"("remoteaddr":{"ip":"127.0.0.1","port":40000},"status":"ESTABLISHED","uids":[0],)"
         R"("pid":42}]},"emmc":{"lifeTimeWriteKilobytes":123456,"lifeTimeEstimateTypeA":"0x02",)"
         R"("lifeTimeEstimateTypeB":"0x01","preEolInfo":"0x01"}})";
}

// A JSON array, even though its answer type is still "object".
std::string FakeSysorm::DefaultAppsReport() {
  return R"([{"name":"morvex","status":"running","ver":"2.4.1","update_ver":"2.5.0"},)"
         R"({"name":"sysorm","status":"running","ver":"1.0.3","update_ver":""}])";
}

// answers_ is filled before the handler and subscription exist, so the very first request already
// finds the defaults.
FakeSysorm::FakeSysorm(const MosquittoBroker& broker) : peer_(broker, "fake-sysorm") {
  answers_[kSysormFullReport] = SysormAnswer{"object", DefaultFullReport()};
  answers_[kSysormActivityReport] = SysormAnswer{"object", DefaultActivityReport()};
  answers_[kSysormAppsReport] = SysormAnswer{"object", DefaultAppsReport()};
  peer_.OnMessage([this](const PeerMessage& m) { Handle(m); });
  peer_.Subscribe("pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1");
}

void FakeSysorm::Answer(const std::string& type, SysormAnswer answer) {
  std::lock_guard lock(mu_);
  answers_[type] = std::move(answer);
}

void FakeSysorm::Silence(const std::string& type) {
  std::lock_guard lock(mu_);
  // Keeps the key with an empty optional; Handle then records requests of this type but never
  // answers them.
  answers_[type] = std::nullopt;
}

void FakeSysorm::SilenceAll() {
  std::lock_guard lock(mu_);
  for (auto& [type, answer] : answers_) answer = std::nullopt;
}

std::vector<zelk::ZelkMessage> FakeSysorm::Requests() const {
  std::lock_guard lock(mu_);
  return requests_;
}

void FakeSysorm::Handle(const PeerMessage& m) {
  auto parsed = zelk::NewMessageFromBytes(m.payload);
  // Payloads that do not parse are neither recorded nor answered.
  if (!parsed.ok()) return;
  const zelk::ZelkMessage& req = *parsed.msg;
  std::optional<SysormAnswer> answer;
  {
    std::lock_guard lock(mu_);
    requests_.push_back(req);
    // The answer is copied under the lock, so building and publishing the reply need no lock, and
    // a concurrent Answer call cannot change a reply halfway through.
    if (auto it = answers_.find(req.Type); it != answers_.end()) answer = it->second;
  }
  // Requests without a response topic are still recorded, so tests can count them.
  if (!answer || req.ResponseToTopic.empty()) return;

  zelk::ZelkMessage rsp;
  // For str_map the stored value text is ignored and a fixed one-entry map is sent, which gives an
  // answer that cannot decode as a report.
  if (answer->valueType == "str_map") {
    rsp = zelk::NewStrMapMessage("evt.systemos.report", "sysorm", {{"a", "b"}}, std::nullopt,
                                 std::nullopt, &req);
  } else {
    // The request is passed along, so the reply carries its uid as corid, as the class describes.
    rsp = zelk::NewMessage("evt.systemos.report", "sysorm", answer->valueType,
                           zelk::ObjectValue::FromJsonText(answer->value), std::nullopt,
                           std::nullopt, &req);
  }
  auto bytes = rsp.SerializeToJson();
  // If serialisation fails nothing is published, and the waiting client sees a time-out.
  if (bytes) peer_.Publish(req.ResponseToTopic, *bytes);
}

}  // namespace corvane::testing
