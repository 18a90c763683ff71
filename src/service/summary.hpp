#pragma once
// Meeting summaries from the managed service: the transcript and the meeting's two languages go to
// its summary route; the reply is the summary text. Every failure is an error text whose
// snake_case prefix the page maps to its own message.

#include <chrono>
#include <string>

#include "net/http_client.hpp"
#include "rt/task.hpp"

namespace service {

inline constexpr std::size_t kMaxTranscriptBytes = 60000;

struct SummaryTimeouts {
  std::chrono::milliseconds connect{std::chrono::seconds(15)};
  std::chrono::milliseconds total{std::chrono::seconds(150)};
};

// The body of the service_summarize_meeting command, inside its diagnostics operation. Throws
// OvError::other with the error text.
rt::Task<std::string> summarize_meeting(std::string transcript, std::string primary_language,
                                        std::string secondary_language, SummaryTimeouts timeouts = {});

// The error text of a summary request that produced no reply; logs the failure.
std::string summary_transport_error(const net::TransportError& error);

}  // namespace service
