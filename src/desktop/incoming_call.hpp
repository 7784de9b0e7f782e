#pragma once
// The incoming-call records: the call the web application hands the ring
// window, and the invitation id its answer carries.

#include <cstdint>
#include <optional>
#include <string>

#include "wire/record.hpp"

namespace quorlane::desktop {

struct RingPayload {
  std::string inviteId;
  std::string fromName;
  std::string kind;
  std::optional<std::string> fromAvatarColor;
  std::optional<std::string> roomName;
  std::optional<std::int64_t> expiresAt;  // passed through, never read
  friend bool operator==(const RingPayload&, const RingPayload&) = default;
};

inline auto wire_record(wire::Tag<RingPayload>) {
  return wire::record<RingPayload>("RingPayload", wire::required("inviteId", &RingPayload::inviteId),
                                   wire::required("fromName", &RingPayload::fromName),
                                   wire::required("kind", &RingPayload::kind),
                                   wire::optional("fromAvatarColor", &RingPayload::fromAvatarColor),
                                   wire::optional("roomName", &RingPayload::roomName),
                                   wire::optional("expiresAt", &RingPayload::expiresAt));
}

// The argument of `ring_accept` and `ring_decline`, and the payload of
// "ring://accept" and "ring://decline".
struct RingResolveInput {
  std::string inviteId;
  friend bool operator==(const RingResolveInput&, const RingResolveInput&) = default;
};

inline auto wire_record(wire::Tag<RingResolveInput>) {
  return wire::record<RingResolveInput>("RingResolveInput",
                                        wire::required("inviteId", &RingResolveInput::inviteId));
}

}  // namespace quorlane::desktop
