#pragma once
// The answers of the hub's system-information service, as far as the bridge reads them.
// Decoding: members matched by key (exact, then ignoring letter case), unknown members
// ignored, missing or null members left at zero; a member of the wrong type fails the record.
// Thread-safety: plain values.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "hub/report.hpp"
#include "utils/error.hpp"

namespace corvane::integration::clients {

struct CpuInfo {
  int32_t CPU = 0;
  std::string VendorID;
  std::string Family;
  std::string Model;
  std::string PhysicalID;
  int32_t Cores = 0;
  std::string ModelName;
  double Mhz = 0;
};

struct InfoStat {
  std::string Hostname;
  uint64_t Uptime = 0;
  uint64_t BootTime = 0;
  uint64_t Procs = 0;
  std::string OS;
  std::string Platform;
  std::string PlatformFamily;
  std::string PlatformVersion;
  std::string KernelVersion;
  std::string VirtualizationSystem;
  std::string VirtualizationRole;
  std::string HostID;
};

struct InterfaceAddr {
  std::string Addr;
};

struct InterfaceStat {
  int64_t MTU = 0;
  std::string Name;
  std::string HardwareAddr;
  std::vector<std::string> Flags;
  std::vector<InterfaceAddr> Addrs;
};

// The report's own record: sysorm sends what the report carries.
using hub::WanConnection;

struct SystemOsInfo {
  std::vector<CpuInfo> Cpu;
  std::optional<InfoStat> Host;
  std::vector<InterfaceStat> NetInterfaces;
  std::vector<clients::WanConnection> WanConnection;  // "wanConnections"
};

struct MobileNetwork {
  std::string Operator;
  std::string ICCID;
};

struct Hardware {
  clients::MobileNetwork MobileNetwork;  // "mobileNet"
};

struct SysormFullSystemInfo {
  SystemOsInfo OsInfo;
  clients::Hardware Hardware;
};

struct CpuAvgStat {
  double Load1 = 0;
  double Load5 = 0;
  double Load15 = 0;
};

struct DiskUsageStat {
  std::string Path;
  std::string Fstype;
  uint64_t Total = 0;
  uint64_t Free = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t InodesTotal = 0;
  uint64_t InodesUsed = 0;
  uint64_t InodesFree = 0;
  double InodesUsedPercent = 0;
};

struct Memory {
  uint64_t Total = 0;
  uint64_t Available = 0;
  uint64_t Used = 0;
  double UsedPercent = 0;
  uint64_t Free = 0;
  uint64_t SwapTotal = 0;
  uint64_t SwapUsed = 0;
  uint64_t SwapFree = 0;
  double SwapUsedPercent = 0;
};

struct Addr {
  std::string IP;
  uint32_t Port = 0;
};

struct ConnectionStat {
  uint32_t Fd = 0;
  uint32_t Family = 0;
  uint32_t Type = 0;
  Addr Laddr;  // "localaddr"
  Addr Raddr;  // "remoteaddr"
  std::string Status;
  std::vector<int32_t> Uids;
  int32_t Pid = 0;
};

struct SystemNetworkingInfo {
  std::vector<ConnectionStat> ConnectionStats;  // "connStats"
};

using hub::EMMCInfo;

struct SystemActivityInfo {
  std::optional<CpuAvgStat> Cpu;
  std::optional<DiskUsageStat> Hdd;
  Memory Mem;
  SystemNetworkingInfo Net;
  EMMCInfo Emmc;
};

struct SysormAppVersionsReport {
  std::string Name;
  std::string Status;
  std::string Version;                 // "ver"
  std::string AvailableUpdateVersion;  // "update_ver"
};

// Decoders of a JSON text (an answer's object value). An empty text is
// "unexpected end of JSON input".
Status DecodeSysormJson(std::string_view json, SysormFullSystemInfo& out);
Status DecodeSysormJson(std::string_view json, SystemActivityInfo& out);
Status DecodeSysormJson(std::string_view json, std::vector<SysormAppVersionsReport>& out);

}  // namespace corvane::integration::clients
