/*
 * Site-side helpers. Field readers and writers handle action maps and house time for the record
 * layer. The Site methods find, upsert and remove records by component name and ID, and a linear
 * search finds a device by service address. All of these change or search the Site's vectors in
 * place.
 */
#include "quorvel/site.hpp"

#include <algorithm>
#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "utils/record.hpp"
#include "utils/timefmt.hpp"
#include "zelk/json_write.hpp"

namespace corvane::quorvel {
namespace fields {

constexpr std::string_view kZeroTimeText = "0001-01-01T00:00:00Z";

// An action map's values are objects (or null), whatever they hold.
Status ReadActionMap(const Json& v, IdMap& out, const record::Where& at) {
  // Null leaves out untouched. The keys must read as decimal int32 and every value must be an
  // object or null. Because out is assigned only at the end, a failure leaves out unchanged.
  if (v.is_null()) return {};
  std::map<int32_t, Json> m;
  if (auto st = record::Read(v, m, at); !st) return st;
  for (const auto& [id, e] : m) {
    if (!e.is_null() && !e.is_object()) return record::NotMap(e, at);
  }
  out = std::move(m);
  return {};
}

// The house time stays the text the core service sent, once it parses.
Status ReadHouseTime(const Json& v, std::string& out, const record::Where& at) {
  std::string t;
  if (auto st = record::Read(v, t, at); !st) return st;
  // Empty text is accepted and leaves out unchanged. Otherwise the text must parse as RFC 3339,
  // and the text exactly as received is stored, not a reformatted form.
  if (t.empty()) return {};
  if (auto parsed = ParseRfc3339(t); !parsed) {
    return Fail(fmt::format("parsing time \"{}\": {}", t, parsed.error().text()));
  }
  out = std::move(t);
  return {};
}

OJson WriteHouseTime(const std::string& t) {
  // An empty time is written as the zero-time text, so the written field is never empty.
  return t.empty() ? OJson(kZeroTimeText) : OJson(t);
}

}  // namespace fields

namespace {

template <class T>
int FindById(const std::vector<T>& list, int32_t id) {
  // A linear search in which the first record with the ID wins; -1 when it is absent.
  for (size_t i = 0; i < list.size(); ++i) {
    if (list[i].ID == id) return static_cast<int>(i);
  }
  return -1;
}

template <class T>
void Upsert(std::vector<T>& list, const T& rec) {
  // When IDs repeat, only the first matching record is replaced.
  int i = FindById(list, rec.ID);
  if (i >= 0) {
    list[static_cast<size_t>(i)] = rec;
  } else {
    list.push_back(rec);
  }
}

template <class T>
void RemoveAt(std::vector<T>& list, size_t i) {
  // Moves the last element into the hole, so removal costs O(1) but reorders the list: removing
  // index 0 of [a,b,c] leaves [c,b].
  if (i + 1 != list.size()) list[i] = std::move(list.back());
  list.pop_back();
}

}  // namespace

Result<std::string> JsonText(const OJson& v) {
  return zelk::ToJson(v);
}

// ---- site operations ----

int Site::FindIndex(std::string_view component, int32_t id) const {
  // Unknown components log an error and return -1, just as a missing ID does.
  if (component == "area") return FindById(Areas, id);
  if (component == "room") return FindById(Rooms, id);
  if (component == "thing") return FindById(Things, id);
  if (component == "timer") return FindById(Timers, id);
  if (component == "device") return FindById(Devices, id);
  if (component == "shortcut") return FindById(Shortcuts, id);
  spdlog::error("Component does not support find index.");
  return -1;
}

Status Site::RemoveWithID(std::string_view component, int32_t id) {
  auto remove = [&](auto& list, std::string_view kind) -> Status {
    // The index comes from FindIndex by component name. It matches `list` only because each
    // dispatch line below pairs a name with its own vector. Unsupported names return before this
    // lambda runs.
    int i = FindIndex(component, id);
    if (i < 0) return Fail(fmt::format("RemoveWithID: {} ID:{} not found", kind, id));
    RemoveAt(list, static_cast<size_t>(i));
    return {};
  };
  if (component == "area") return remove(Areas, "Area");
  if (component == "room") return remove(Rooms, "Room");
  if (component == "thing") return remove(Things, "Thing");
  if (component == "timer") return remove(Timers, "Timer");
  if (component == "device") return remove(Devices, "Device");
  if (component == "shortcut") return remove(Shortcuts, "Shortcut");
  return Fail(fmt::format("RemoveWithID: {} does not support removal", component));
}

void Site::UpdateDevice(const Device& d) {
  Upsert(Devices, d);
}
void Site::UpdateArea(const Area& a) {
  Upsert(Areas, a);
}
void Site::UpdateRoom(const Room& r) {
  Upsert(Rooms, r);
}
void Site::UpdateThing(const Thing& t) {
  Upsert(Things, t);
}
void Site::UpdateTimer(const Timer& t) {
  Upsert(Timers, t);
}
void Site::UpdateShortcut(const Shortcut& s) {
  Upsert(Shortcuts, s);
}

const Device* Site::GetDeviceByServiceAddress(std::string_view address) const {
  // The address must match exactly, and the first device in site order wins. The pointer points
  // into Devices, so any later upsert or removal can invalidate it.
  for (const auto& d : Devices) {
    for (const auto& [name, svc] : d.Service) {
      if (svc.Addr == address) return &d;
    }
  }
  return nullptr;
}

}  // namespace corvane::quorvel
