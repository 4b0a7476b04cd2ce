/*
 * Unit tests for DecodeSysormJson on its three record types, with no broker involved. The first
 * test runs a table of bad inputs, decodes each into a fresh record of its kind, and requires the
 * exact error text. That text names the JSON kind found, the record and key and, for numbers, the
 * value and the target type. The second test checks that keys match whatever their case, that
 * nulls and unknown keys leave the defaults alone, and that a failed decode leaves the caller's
 * record untouched.
 */
#include "integration/clients/sysorm_records.hpp"

#include <gtest/gtest.h>

namespace corvane::integration::clients {
namespace {

// The answers' error texts reach the report service's log; they name the record and the key.
TEST(SysormRecords, ErrorTextsNameRecordAndKey) {
  enum Kind { kFull, kActivity, kApps };
  struct Case {
    Kind kind;
    const char* json;
    const char* error;
  };
  // The number cases probe the limits: 2147483648 is one past the int maximum, 4294967296 is 2^32,
  // 9223372036854775808 is one past the int64 maximum, and -1 is rejected for uptime and port. 1e3
  // is reported as 1000.0. Whitespace-only text counts as empty input, while "[{" gives the
  // invalid-JSON text. Elements inside lists are named list.v, and the key "STATS" still reaches
  // WanStats.
  const Case cases[] = {
      {kFull, "", "unexpected end of JSON input"},
      {kActivity, " \n", "unexpected end of JSON input"},
      {kApps, "[{", "invalid JSON in sysorm answer"},
      {kFull, "5", "json: cannot unmarshal number into SysormFullSystemInfo"},
      {kFull, R"({"osInfo":[]})", "json: cannot unmarshal array into SystemOsInfo"},
      {kFull, R"({"osInfo":{"cpu":{}}})", "json: cannot unmarshal object into SystemOsInfo.cpu"},
      {kFull, R"({"osInfo":{"cpu":["x"]}})", "json: cannot unmarshal string into CpuInfo"},
      {kFull, R"({"osInfo":{"cpu":[{"cpu":1.5}]}})",
       "json: cannot unmarshal number 1.5 into CpuInfo.cpu of type int"},
      {kFull, R"({"osInfo":{"cpu":[{"cpu":2147483648}]}})",
       "json: cannot unmarshal number 2147483648 into CpuInfo.cpu of type int"},
      {kFull, R"({"osInfo":{"cpu":[{"mhz":"fast"}]}})",
       "json: cannot unmarshal string into CpuInfo.mhz of type float64"},
      {kFull, R"({"osInfo":{"host":{"uptime":-1}}})",
       "json: cannot unmarshal number -1 into InfoStat.uptime of type int64"},
      {kFull, R"({"osInfo":{"host":{"uptime":"x"}}})",
       "json: cannot unmarshal string into InfoStat.uptime of type int64"},
      {kFull, R"({"osInfo":{"host":{"hostname":["h"]}}})",
       "json: cannot unmarshal array into InfoStat.hostname of type string"},
      {kFull, R"({"osInfo":{"netInterfaces":[{"mtu":true}]}})",
       "json: cannot unmarshal bool into InterfaceStat.mtu of type int64"},
      {kFull, R"({"osInfo":{"netInterfaces":[{"flags":"up"}]}})",
       "json: cannot unmarshal string into InterfaceStat.flags"},
      {kFull, R"({"osInfo":{"netInterfaces":[{"flags":["up",1]}]}})",
       "json: cannot unmarshal number 1 into list.v of type string"},
      {kFull, R"({"osInfo":{"netInterfaces":[{"addrs":[{"addr":{}}]}]}})",
       "json: cannot unmarshal object into InterfaceAddr.addr of type string"},
      {kFull, R"({"osInfo":{"wanConnections":[{"stats":[]}]}})",
       "json: cannot unmarshal array into WanStats"},
      {kFull, R"({"osInfo":{"wanConnections":[{"STATS":{"rsrp":"x"}}]}})",
       "json: cannot unmarshal string into WanStats.rsrp of type float64"},
      {kFull, R"({"osInfo":{"wanConnections":[{"imsi":false}]}})",
       "json: cannot unmarshal bool into WanConnection.imsi of type string"},
      {kFull, R"({"hardware":{"mobileNet":{"operator":5}}})",
       "json: cannot unmarshal number 5 into MobileNetwork.operator of type string"},
      {kFull, R"({"hardware":"x"})", "json: cannot unmarshal string into Hardware"},
      {kActivity, R"({"cpu":{"load1":null,"load5":"x"}})",
       "json: cannot unmarshal string into CpuAvgStat.load5 of type float64"},
      {kActivity, R"({"mem":{"total":1e3}})",
       "json: cannot unmarshal number 1000.0 into Memory.total of type int64"},
      {kActivity, R"({"net":{"connStats":[{"uids":[0,1.5]}]}})",
       "json: cannot unmarshal number 1.5 into list.v of type int"},
      {kActivity, R"({"net":{"connStats":[{"remoteaddr":{"port":-1}}]}})",
       "json: cannot unmarshal number -1 into Addr.port of type int"},
      {kActivity, R"({"net":{"connStats":[{"fd":4294967296}]}})",
       "json: cannot unmarshal number 4294967296 into ConnectionStat.fd of type int"},
      {kActivity, R"({"emmc":{"lifeTimeWriteKilobytes":9223372036854775808}})",
       "json: cannot unmarshal number 9223372036854775808 into EMMCInfo.lifeTimeWriteKilobytes "
       "of type int64"},
      {kActivity, R"({"hdd":[]})", "json: cannot unmarshal array into DiskUsageStat"},
      {kApps, R"({"name":"not a list"})", "json: cannot unmarshal object into answer.list"},
      {kApps, "[5]", "json: cannot unmarshal number into SysormAppVersionsReport"},
      {kApps, R"([{"ver":false}])",
       "json: cannot unmarshal bool into SysormAppVersionsReport.ver of type string"},
  };
  // Each case decodes into a new default record, so earlier cases cannot affect later ones.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.json);
    Status st;
    if (c.kind == kFull) {
      SysormFullSystemInfo out;
      st = DecodeSysormJson(c.json, out);
    } else if (c.kind == kActivity) {
      SystemActivityInfo out;
      st = DecodeSysormJson(c.json, out);
    } else {
      std::vector<SysormAppVersionsReport> out;
      st = DecodeSysormJson(c.json, out);
    }
    // ASSERT stops at an unexpected success before error() is read from a status that holds no
    // error.
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().text(), c.error);
  }
}

TEST(SysormRecords, KeysMatchIgnoringCaseAndNullsStayEmpty) {
  SysormFullSystemInfo full;
  // OSINFO, Host, CPU and RXBYTES match despite their case. Of HostName and hostname, the later
  // exact spelling is the one kept. A null uptime stays 0, a null cpu element becomes a default
  // entry, "extra" is ignored, and a null hardware is accepted.
  ASSERT_TRUE(DecodeSysormJson(
      R"({"OSINFO":{"Host":{"HostName":"hub","hostname":"exact","uptime":null},"cpu":[null,{"CPU":2}],)"
      R"("wanConnections":[{"imsi":"1","stats":{"RXBYTES":9,"guid":"g"},"extra":{}}]},)"
      R"("hardware":null})",
      full));
  ASSERT_TRUE(full.OsInfo.Host);
  EXPECT_EQ(full.OsInfo.Host->Hostname, "exact");
  EXPECT_EQ(full.OsInfo.Host->Uptime, 0u);
  ASSERT_EQ(full.OsInfo.Cpu.size(), 2u);
  EXPECT_EQ(full.OsInfo.Cpu[0].CPU, 0);
  EXPECT_EQ(full.OsInfo.Cpu[1].CPU, 2);
  ASSERT_EQ(full.OsInfo.WanConnection.size(), 1u);
  EXPECT_EQ(full.OsInfo.WanConnection[0].IMSI, "1");
  EXPECT_EQ(full.OsInfo.WanConnection[0].Stats.RxBytes, 9u);
  EXPECT_EQ(full.OsInfo.WanConnection[0].Stats.GUID, "g");

  // A failed answer leaves the caller's record as it was.
  SystemActivityInfo act;
  // Set beforehand: "total":1 is valid, yet the bad "free" that follows leaves 7 in place, so a
  // decode either completes or changes nothing.
  act.Mem.Total = 7;
  ASSERT_FALSE(DecodeSysormJson(R"({"mem":{"total":1,"free":"x"}})", act));
  EXPECT_EQ(act.Mem.Total, 7u);

  // Starts with one element, so the empty result shows that null replaces the list rather than
  // leaving it as it was.
  std::vector<SysormAppVersionsReport> apps{{}};
  ASSERT_TRUE(DecodeSysormJson("null", apps));
  EXPECT_TRUE(apps.empty());
  // A null array element becomes a default report with an empty Name, and NAME still matches Name.
  ASSERT_TRUE(DecodeSysormJson(R"([{"NAME":"a","update_ver":"2"},null])", apps));
  ASSERT_EQ(apps.size(), 2u);
  EXPECT_EQ(apps[0].Name, "a");
  EXPECT_EQ(apps[0].AvailableUpdateVersion, "2");
  EXPECT_EQ(apps[1].Name, "");
}

}  // namespace
}  // namespace corvane::integration::clients
