#pragma once
// Where an outbox sends its packets: the MQTT link, or a recorder in tests.
// Thread-safety: as the link (its loop only).

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace corvane::mqtt {

class PacketSink {
 public:
  virtual ~PacketSink() = default;
  virtual bool IsUp() const = 0;
  // A packet id not in use (never 0), or 0 when every id is taken.
  virtual uint16_t NewId() = 0;
  virtual void ReleaseId(uint16_t id) = 0;
  virtual void Send(std::string_view packet) = 0;
  // Output given to Send and not yet written to the socket.
  virtual size_t Unwritten() const = 0;
};

}  // namespace corvane::mqtt
