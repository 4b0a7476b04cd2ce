// Full site sync: the request to the core service and the write of its answer to the cloud.

#include <utility>

#include <fmt/format.h>
#include <spdlog/spdlog.h>

#include "integration/site_struct.hpp"
#include "integration/site_struct_tasks.hpp"

namespace corvane::integration {
namespace {

// True when `key` of the answer's "param" reads as a list of T.
template <class T>
bool Readable(const quorvel::Response& r, const char* key) {
  // An answer whose "param" is not a JSON object has no readable list at all, and a key that is
  // missing or holds something other than an array counts as unreadable too.
  if (!r.ParamRaw.is_object()) return false;
  auto it = r.ParamRaw.find(key);
  if (it == r.ParamRaw.end() || !it->is_array()) return false;
  // The whole array has to decode as a list of T, so one malformed element makes the entire list
  // count as unreadable rather than partly present.
  return quorvel::ReadRecord<std::vector<T>>(*it).has_value();
}

}  // namespace

// Builds a "get" request for the eight component kinds, records its uid in pendingSyncs with the
// caller's mode, and publishes it on a task. It returns success before anything is sent. The
// answer is handled later by HandleFullSyncAnswer, which matches it by correlation id.
Status SiteStructIntegration::SiteSync(const std::string& mode) {
  quorvel::Request req;
  req.Cmd = "get";
  req.Param.emplace().Components = {"thing",    "device", "room", "area",
                                    "shortcut", "house",  "mode", "timer"};
  auto msg = zelk::NewMessage("cmd.pd7.request", "morvex", "object",
                              zelk::ObjectValue(quorvel::Encode(req)));
  msg.ResponseToTopic = kFullSyncResponseTopic;
  msg.Source = "tarsel";
  {
    // The answer carries our uid in "corid": remember which request it answers.
    std::lock_guard lk(pendingMu);
    // More than 64 outstanding requests clears them all. A late answer to a dropped request then
    // gets an empty mode and never fires the boot callback. After the clear the map holds only
    // this new request.
    if (pendingSyncs.size() > 64) pendingSyncs.clear();
    pendingSyncs[msg.UID] = mode;
  }
  // The task owns the moved message and ignores its stop token. Without a transport the request is
  // dropped, and the publish result is discarded either way.
  tasks->Spawn([this, msg = std::move(msg)](std::stop_token) {
    spdlog::debug("<site-struct> Executing site sync");
    if (mqt) (void)mqt->PublishToTopic(quorvel::kMorvexCmdTopic, msg);
  });
  return {};
}

void SiteStructIntegration::HandleFullSyncAnswer(const zelk::ZelkMessage* payload) {
  spdlog::info("<site-struct> Morvex full-site-sync response ");
  // A null payload becomes a failed result so it takes the same error path. Past this check,
  // payload is known to be non-null.
  auto resp = payload ? quorvel::ZelkToResponse(*payload)
                      : Result<quorvel::Response>(Fail("payload did not parse"));
  if (!resp) {
    if (diagnostics) diagnostics->SiteStructureUpdated(resp.error());
    spdlog::error("<site-struct> Site message is in wrong format 2 ,err :{}", resp.error().text());
    return;
  }
  std::string mode;
  {
    std::lock_guard lk(pendingMu);
    // The mode is found and erased under pendingMu, so each correlation id yields its mode once.
    // An unmatched or repeated answer is still synced, but with an empty mode.
    if (auto it = pendingSyncs.find(payload->CorrelationID); it != pendingSyncs.end()) {
      mode = it->second;
      pendingSyncs.erase(it);
    }
  }

  // An answer without a usable site must never be taken for an empty one: a sync with empty
  // lists would delete the whole site in the cloud.
  Present present;
  present.devices = Readable<quorvel::Device>(*resp, "device");
  present.rooms = Readable<quorvel::Room>(*resp, "room");
  present.areas = Readable<quorvel::Area>(*resp, "area");
  present.things = Readable<quorvel::Thing>(*resp, "thing");
  present.modes = Readable<quorvel::Mode>(*resp, "mode");
  present.shortcuts = Readable<quorvel::Shortcut>(*resp, "shortcut");
  present.timers = Readable<quorvel::Timer>(*resp, "timer");
  std::string why;
  if (!resp->Success) {
    why = "the core service reported no success";
  } else if (!resp->ParamRaw.is_object()) {
    why = "it has no \"param\"";
  } else if (!present.devices && !present.rooms && !present.areas && !present.things) {
    why = "none of its device, room, area or thing lists reads";
  }
  if (!why.empty()) {
    spdlog::error("<site-struct> Full-site-sync answer skipped: {}", why);
    if (diagnostics) {
      diagnostics->SiteStructureUpdated(
          Error(fmt::format("full-site-sync answer skipped: {}", why)));
    }
    return;
  }

  bool ok = SendUpdate(quorvel::SiteFromResponse(*resp), present);
  // ok reflects only the four core steps, so application and gateway failures do not hold back the
  // boot callback.
  if (ok && mode == "boot") {
    std::function<void()> done;
    {
      // The callback is copied under refMu and called after the lock is released, so it may take
      // refMu itself without deadlocking.
      std::lock_guard lk(refMu);
      done = bootSyncDone;
    }
    if (done) done();
  }
}

// Runs the device, room, area and thing steps in that order, then the application uploads, then
// the gateway registration. Every step is bracketed by MarkStart and registerUpdate. Returns true
// only if all four core steps ran and succeeded. An exception skips the remaining steps and
// returns false.
bool SiteStructIntegration::SendUpdate(const quorvel::Site& site, const Present& present) {
  bool allSynced = true;
  try {
    auto t = Tarsel();
    std::string url;
    {
      std::lock_guard lk(refMu);
      // The URL is copied only for the log line below.
      url = baseUrl;
    }
    spdlog::debug("<site-struct> Create site structure and updating it to {}", url);

    // One sync step: skipped (and counted as failed) when the answer's list is not usable.
    auto syncStep = [&](bool usable, const char* kind, const char* errLine,
                        const std::function<Status()>& fn) {
      MarkStart();
      // An unusable list skips the call instead of syncing an empty list. registerUpdate is still
      // called once so that every MarkStart is paired.
      if (!usable) {
        allSynced = false;
        spdlog::error(
            "<site-struct> No readable {} list in the full-site-sync answer, {} not synced", kind,
            kind);
        registerUpdate(Error(fmt::format("no readable {} list", kind)));
        return;
      }
      auto r = fn();
      if (!r) {
        allSynced = false;
        // errLine is used as a runtime format string, with the error text as its only argument.
        spdlog::error(fmt::runtime(errLine), r.error().text());
      }
      registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
    };
    syncStep(present.devices, "device", "<site-struct> Sync device Error: {}",
             [&] { return t->SyncDevices(site.Devices); });
    syncStep(present.rooms, "room", "<site-struct> Sync room Error: {}",
             [&] { return t->SyncRooms(site.Rooms); });
    syncStep(present.areas, "area", "<site-struct> Sync areas Error: {}",
             [&] { return t->SyncAreas(site.Areas); });
    syncStep(present.things, "thing", "<site-struct> Sync things Error: {}",
             [&] { return t->SyncThings(site.Things); });

    // Applications: registered as successes whatever the outcome.
    auto appStep = [&](const char* errLine, const tarsel::ApplicationContent& content) {
      MarkStart();
      if (auto r = t->AddApplication(content); !r) {
        spdlog::error(fmt::runtime(errLine), r.error().text());
      }
      registerUpdate(std::nullopt);
    };
    // Modes are uploaded when the decoded site's list is non-empty. Shortcuts and timers go by
    // readability instead, and present.modes is not consulted anywhere.
    if (!site.Modes.empty()) {
      spdlog::debug("<site-struct> Adding modes ");
      appStep("<site-struct> Sync mode Error: {}", site.Modes);
    }
    if (present.shortcuts) {
      spdlog::debug("<site-struct> Adding shortcuts ");
      appStep("<site-struct> Sync shortcut Error: {}", site.Shortcuts);
    }
    if (present.timers) {
      spdlog::debug("<site-struct> Adding legacy timers");
      appStep("<site-struct> Sync timers Error: {}", site.Timers);
    }
    // site.Rooms is uploaded a second time here, as application content, under the triggers log
    // line.
    if (present.rooms) appStep("<site-struct> Sync triggers Error: {}", site.Rooms);

    // The gateway is registered on every run whatever happened before. Its failure is registered
    // and logged but does not change the returned value.
    MarkStart();
    spdlog::debug("<site-struct> Adding gateways ");
    tarsel::GatewayService gw{.Name = "sysorm",
                              .Address = "pt:j1/mt:cmd/rt:app/rn:sysorm/ad:1",
                              .Enabled = true,
                              .Props = nullptr,
                              .Interfaces = {"cmd.backup.execute", "cmd.restore.execute"},
                              .Metadata = nullptr};
    auto r = t->AddGatewayService(gw);
    registerUpdate(r ? std::nullopt : std::optional<Error>(r.error()));
    if (!r) spdlog::error("error adding gateway service: {}", r.error().text());
  } catch (const std::exception& e) {
    spdlog::error("<site-struct> SendUpdate update operation crashed with error.{}", e.what());
    return false;
  }
  return allSynced;
}

}  // namespace corvane::integration
