/*
 * Moves messages between the local and cloud connections on the event loop. OnLocal drops expected
 * echoes and hands the bridge command topic to the command callback. Any other local message is
 * parsed, enriched, serialised or compressed, and passed to publishUp, which sends it to the
 * default cloud topic and to every matching cloud rule topic. OnCloud maps a cloud topic back to a
 * local one, passes command and auth-event messages to the callback, rewrites traced requests and
 * forwards to the local client, which reports watched publishes back through OnLocalWatch. A timer
 * started in the constructor keeps sweeping the tracer.
 */
#include "msgex/forwarder.hpp"

#include <spdlog/spdlog.h>

#include "utils/host.hpp"
#include "utils/task.hpp"

namespace corvane::msgex {

namespace {

// A fault costs the message it happened on; the loop goes on.
template <class F>
void Guarded(std::string_view what, F&& f) noexcept {
  // Any exception from f is caught and logged, and the logging is wrapped too, so a failure while
  // formatting cannot escape this noexcept function.
  try {
    f();
  } catch (...) {
    try {
      spdlog::error("<msgex> {} CRASHED with error : {}", what, CurrentExceptionText());
    } catch (...) {
    }
  }
}

// Logs a parse failure but returns the result either way, so callers must check ok() themselves; a
// parser error without an error object is logged with a generic text.
zelk::ParsedMessage ParseCommand(std::string_view payload) {
  auto parsed = zelk::NewMessageFromBytes(payload);
  if (!parsed.ok()) {
    Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
    spdlog::error("<msgex> Api Handler error . Unsupported payload format . Error: {}", err.text());
  }
  return parsed;
}

}  // namespace

Forwarder::Forwarder(EventLoop& loop, std::shared_ptr<metrics::Diagnostics> diagnostics,
                     const RouteRegistry& routes, std::chrono::milliseconds echoTtl,
                     TracerTimings tracer)
    : loop_(loop),
      diagnostics_(std::move(diagnostics)),
      routes_(routes),
      loopPrevention_(echoTtl),
      tracer_(tracer) {
  // Starts the sweep chain: each timer callback reschedules itself through sweep(), so this one
  // call keeps the tracer swept until the destructor cancels it.
  loop_.Call([this] { sweep(); });
}

Forwarder::~Forwarder() {
  loop_.Call([this] {
    // The callback captures this, so the pending timer must be cancelled here; exchange also
    // leaves sweepTimer_ at zero.
    if (sweepTimer_) loop_.Cancel(std::exchange(sweepTimer_, 0));
  });
}

void Forwarder::sweep() {
  // sweepTimer_ is overwritten at every reschedule, so it always names the one pending sweep,
  // which is what the destructor cancels.
  sweepTimer_ = loop_.After(tracer_.timings().sweepEvery, [this] {
    tracer_.SweepExpired(loop_.Now());
    sweep();
  });
}

void Forwarder::Bind(std::shared_ptr<client::ClientIntf> local,
                     std::shared_ptr<client::ClientIntf> cloud, CommandFn commands) {
  loop_.Call([&] {
    local_ = std::move(local);
    cloud_ = std::move(cloud);
    commands_ = std::move(commands);
  });
}

void Forwarder::SetPriorityFilters(std::vector<std::string> filters) {
  loop_.Call([&] { priority_ = std::move(filters); });
}

// The first filter that includes the topic makes it priority; an empty filter list makes nothing
// priority.
bool Forwarder::isPriority(std::string_view localTopic) const {
  for (const auto& f : priority_)
    if (RouteIncludesTopic(f, localTopic)) return true;
  return false;
}

void Forwarder::SetSiteStructure(std::shared_ptr<SiteStructure> site) {
  loop_.Call([&] {
    site_ = std::move(site);
    // Dropping the cached index and its version makes EnrichDeviceMessage take a fresh snapshot
    // from the new site on its next device message.
    index_.reset();
    indexVersion_ = 0;
  });
}

// ---- local to cloud ----

void Forwarder::OnLocal(const client::MessageView& m) {
  Guarded("Local message handler", [&] {
    const std::string_view topic = m.Topic;
    spdlog::debug("<msgex> New local msg . topic = {} , size = {} KB ", topic,
                  m.Payload.size() / 1000);
    auto addr = zelk::NewAddressFromString(topic);
    // A topic that is not a bus address is only logged here; unless it is an echo or the command
    // topic, it is still forwarded unparsed below.
    if (!addr) spdlog::info("<mgsex> unsupported topic format");
    // The echo check comes first, so a message brought down from the cloud and reflected by the
    // local broker never goes back up; each match uses up one record.
    if (loopPrevention_.Consume(topic, loop_.Now())) {
      spdlog::debug("<msgex> Loop detected , message is skipped");
      return;
    }
    if (topic == kCommandTopic) {
      auto parsed = ParseCommand(m.Payload);
      // Local commands never go to the cloud: on a parse failure or with no callback bound they
      // are dropped, otherwise the job is marked fromLocal.
      if (!parsed.ok() || !commands_) return;
      const ApiCommand* cmd = FindCommand(parsed.msg->Type);
      commands_(ApiJob{std::move(*parsed.msg), cmd, true, m.Payload.size()});
      return;
    }
    if (!cloud_) return;

    if (!addr) {
      // Not a bus address: nothing to parse or enrich, so it goes up as received.
      publishUp(topic, m.Payload, 0, isPriority(topic));
      return;
    }
    // On a "j1c1" topic the local payload is compressed, so it is decompressed before parsing; any
    // other payload type is parsed as plain bytes.
    zelk::ParsedMessage parsed = addr->PayloadType == "j1c1"
                                     ? compressor_.DecompressZelkMsg(m.Payload)
                                     : zelk::NewMessageFromBytes(m.Payload);
    if (!parsed.ok()) {
      Error err = parsed.error ? *parsed.error : Error("unsupported payload format");
      spdlog::error("<msgex> API parser . Unsupported payload format . Error: {}", err.text());
      diagnostics_->RegisterDroppedMessage();
      return;
    }
    // The enrichment status is discarded, so a message whose device lookup fails still goes up,
    // only without the site properties.
    zelk::ZelkMessage& msg = *parsed.msg;
    (void)EnrichDeviceMessage(topic, *addr, msg);

    Result<std::string> out;
    std::string responseTopic;
    // A "j1c1" topic carries gzip on the cloud side too, whatever its message type.
    if (addr->PayloadType == "j1c1") {
      out = compressor_.CompressZelkMsg(msg);
    } else if (auto [rspTopic, rspType] = tracer_.RegisterLocalToCloudMsg(topic, msg);
               !rspTopic.empty() && rspType == "j1c1") {
      // This local message answers a traced cloud request: the tracer has forgotten the request
      // and given back the remote client's response topic, so the response is compressed and
      // published there instead of under its own topic.
      out = compressor_.CompressZelkMsg(msg);
      responseTopic = std::move(rspTopic);
    } else {
      out = msg.SerializeToJson();
    }
    if (!out) {
      spdlog::error("<msgex> Can't serialize zelk message . Err :{}", out.error().text());
      return;
    }
    // responseTopic is set only in the traced-response case, and priority is still judged by the
    // original local topic.
    publishUp(responseTopic.empty() ? topic : std::string_view(responseTopic), *out, 0,
              isPriority(topic));
  });
}

void Forwarder::publishUp(std::string_view topic, std::string_view payload, uint8_t qos,
                          bool priority) {
  // With no route snapshot published nothing goes up, and no drop is counted.
  const RouteList* routes = table_.Get(routes_.Table());
  if (!routes) return;
  auto forward = [&](const std::string& cloudTopic) {
    spdlog::debug("<msgex> Republishing to topic = {} , qos = {}", cloudTopic, qos);
    // Never waits: the client holds it until the window and the link let it go.
    if (auto st = cloud_->Forward(cloudTopic, payload, priority); !st) {
      spdlog::warn("<msgex> Cloud publish operation failed with error {}", st.error().text());
      // Each failed target counts as one drop, so a message bound for both a default and a rule
      // topic can count twice.
      diagnostics_->RegisterDroppedMessage();
    }
  };
  // The default destination and the rule topics do not depend on each other: a message can go to
  // one, to both or to neither.
  if (auto cloudTopic = RemoteTopicFor(*routes, topic); cloudTopic.empty())
    spdlog::debug("<msgex> No default matching destination");
  else
    forward(cloudTopic);
  for (const auto& rule : CloudRuleTopicsFor(*routes, topic)) {
    if (rule.empty()) {
      spdlog::debug("<msgex> No matching cloud rule");
      continue;
    }
    forward(rule);
  }
}

// ---- cloud to local ----

void Forwarder::OnCloud(const client::MessageView& m, bool fromHpr) {
  Guarded("Cloud message handler", [&] {
    spdlog::debug("<msgex> New message from remote broker on topic = {} ", m.Topic);
    const RouteList* routes = table_.Get(routes_.Table());
    if (!routes) return;
    // With fromHpr the cloud topic is used as the local topic unchanged; any other topic is mapped
    // back through the routes, and one that maps to nothing is dropped.
    std::string topic = fromHpr ? std::string(m.Topic) : LocalTopicFor(*routes, m.Topic);
    if (topic.empty()) return;
    // An echo is expected only when some route would send this local topic back up; only then does
    // the local client watch the publish and report it through OnLocalWatch.
    const bool echoExpected = !RemoteTopicFor(*routes, topic).empty();
    std::optional<zelk::ParsedMessage> parsed;
    if (topic == kCommandTopic || topic == kAuthEventTopic) {
      // The command runs on the API worker; whether the message also goes down depends on its
      // type alone, so it keeps its place among the messages of this direction.
      parsed = ParseCommand(m.Payload);
      if (!parsed->ok()) return;
      const ApiCommand* cmd = FindCommand(parsed->msg->Type);
      const bool alsoLocal = AlsoPublishedLocally(parsed->msg->Type);
      // When the message also goes down, the job gets a copy so that parsed still holds it for the
      // local publish; otherwise the message is moved.
      if (commands_)
        commands_(ApiJob{alsoLocal ? *parsed->msg : std::move(*parsed->msg), cmd, false,
                         m.Payload.size()});
      if (!alsoLocal) return;
    }
    if (!local_) return;

    spdlog::debug("<msgex> Republishing to topic = {} ", topic);
    // Commands reuse their parse, and other messages are parsed only here; an unparsable message
    // is still forwarded with its original bytes.
    if (!parsed) parsed = zelk::NewMessageFromBytes(m.Payload);
    std::string mutated;
    if (!parsed->ok()) {
      Error err = parsed->error ? *parsed->error : Error("unsupported payload format");
      spdlog::debug("<msgex> API parser . Unsupported payload format from cloud . Error: {}",
                    err.text());
    } else {
      // Version is set on the parsed copy only; the reserialised bytes are used only when the
      // tracer changed the message, otherwise the original payload goes down unchanged.
      parsed->msg->Version = "1";
      // Example: a request with a uid whose response topic has type "rsp" and payload "j1c1" is
      // recorded, and that topic is rewritten to its "j1" form so the local service answers in
      // plain form.
      if (tracer_.RegisterCloudToLocalMsg(topic, *parsed->msg, loop_.Now())) {
        if (auto bytes = parsed->msg->SerializeToJson()) {
          mutated = std::move(*bytes);
        } else {
          spdlog::error("<msgex> Can't serialize mutated message.Err:{}", bytes.error().text());
        }
      }
    }
    // A failed local publish is ignored; a lost local link holds the message until it is back.
    // One whose echo is expected is watched: its record starts when it is really written.
    (void)local_->Forward(topic, mutated.empty() ? m.Payload : std::string_view(mutated), false,
                          echoExpected);
  });
}

// Drives the record lifecycle: a written publish adds an unconfirmed record, the broker's
// confirmation starts its ttl, and a lost link drops every unconfirmed record.
void Forwarder::OnLocalWatch(client::WatchEvent ev, std::string_view topic) {
  switch (ev) {
    case client::WatchEvent::kWritten:
      loopPrevention_.Written(topic, loop_.Now());
      return;
    case client::WatchEvent::kConfirmed:
      loopPrevention_.Confirmed(topic, loop_.Now());
      return;
    case client::WatchEvent::kLinkLost:
      loopPrevention_.LinkLost();
      return;
  }
}

// ---- device enrichment ----

Status Forwarder::EnrichDeviceMessage(std::string_view topic, const zelk::Address& addr,
                                      zelk::ZelkMessage& msg) {
  try {
    // Only device resources are enriched; any other message returns the empty status untouched.
    if (addr.ResourceType != "dev") return {};
    // The service address is the topic without its first "pt:j1/mt:evt" and then without its
    // first "pt:j1/mt:cmd"; device topics begin with one of them, so it is a view into the topic.
    std::string_view serviceAddress = topic;
    std::string cut;
    // Example: for "pt:j1/mt:evt/rt:dev/rn:x/ad:1" the evt part is found at 0, so the view drops
    // its first 12 characters, leaving "/rt:dev/rn:x/ad:1", and the absent cmd part is skipped.
    // Only a part found after the start causes a copy into cut and the erasure of that occurrence.
    for (std::string_view part : {"pt:j1/mt:evt", "pt:j1/mt:cmd"}) {
      auto pos = serviceAddress.find(part);
      if (pos == std::string_view::npos) continue;
      if (pos == 0 && cut.empty()) {
        serviceAddress.remove_prefix(part.size());
        continue;
      }
      // cut is filled once, from the view as it stands; from then on serviceAddress views cut,
      // which outlives the loop.
      if (cut.empty()) cut.assign(serviceAddress);
      if (auto p = cut.find(part); p != std::string::npos) cut.erase(p, part.size());
      serviceAddress = cut;
    }
    if (!site_) {
      spdlog::debug("<msgex> Site struct is not initialized , can't execute device lookup");
      return {};
    }
    // A new snapshot is taken only when the mirror published one: no lock per message.
    if (const uint64_t v = site_->DeviceIndexVersion(); v != indexVersion_ || !index_) {
      // The snapshot is also taken when none is cached, even if the version matches, as after
      // SetSiteStructure.
      index_ = site_->DeviceIndex();
      indexVersion_ = v;
    }
    const auto& index = index_;
    // A null snapshot and one carrying a site error both fail the enrichment, with the error
    // logged.
    if (!index || index->SiteError()) {
      Error err = index ? *index->SiteError() : Error("site struct is empty");
      spdlog::error("<msgex> Can't get site-struct . Err:{}", err.text());
      // An empty cache is reloaded when asked for: ask again with the next message.
      indexVersion_ = 0;
      return Fail(std::move(err));
    }
    const quorvel::DeviceIndex::Device* d = index->Find(serviceAddress);
    if (d == nullptr) {
      spdlog::debug("<msgex> Device doesn't exist in site-struct");
      return Fail("device doesn't exist in site-struct");
    }
    // Properties are created on demand. device_id is always written, while room, thing and role
    // are written only when the index has them; keys already present under these names are
    // overwritten.
    if (!msg.Properties) msg.Properties.emplace();
    auto& props = *msg.Properties;
    props["device_id"] = std::to_string(d->id);
    if (d->room) props["room_id"] = std::to_string(*d->room);
    if (d->thing) props["thing_id"] = std::to_string(*d->thing);
    if (auto role = d->ThingRole(msg.Service)) props["thing_role"] = std::string(*role);
    return {};
  } catch (const std::exception& e) {
    spdlog::error("<msgex> EnrichDeviceMessage operation crashed with error. {}", e.what());
    diagnostics_->SiteStructureUpdated(
        Error(fmt::format("EnrichDeviceMessage crashed with error {}", e.what())));
  } catch (...) {
    spdlog::error("<msgex> EnrichDeviceMessage operation crashed with error. unknown fault");
    diagnostics_->SiteStructureUpdated(Error("EnrichDeviceMessage crashed with error unknown"));
  }
  return {};
}

}  // namespace corvane::msgex
