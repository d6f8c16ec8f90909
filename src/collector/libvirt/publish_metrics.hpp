#pragma once

#include <chrono>
#include <optional>
#include <string_view>

namespace plumo::collector::libvirt::publishing {

// What the broker took, label HOST. plumo_amqp_published_total counts the documents the broker
// took: with publisher confirms those it acknowledged, without them those written to the
// connection. With confirms, plumo_amqp_last_confirm_duration_seconds is the round trip of the
// last acknowledged document, from its publish to the broker's acknowledgement. Failures are
// counted apart, in plumo_publish_amqp_failed_total.

inline constexpr std::string_view PUBLISHED_TOTAL = "plumo_amqp_published_total";
inline constexpr std::string_view LAST_CONFIRM_DURATION =
    "plumo_amqp_last_confirm_duration_seconds";

// Registers the families when the collection task starts, beside the collection self-metrics:
// the count at its value (0 in a new process), and the round trip only when the publisher
// asks for confirms.
void task_started(bool confirm);

// The broker took a document; `confirmed_in` is its round trip when it was acknowledged.
void document_published(std::optional<std::chrono::steady_clock::duration> confirmed_in);

}  // namespace plumo::collector::libvirt::publishing
