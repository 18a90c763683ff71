/*
 * Sends a meeting transcript to the service's summary route and turns whatever comes back into
 * either the summary text or an OvError with a prefixed message. The exported coroutine opens a
 * diagnostics operation and awaits the internal one, which checks the input and credential locally
 * before any network traffic, posts the JSON and then judges the reply in stages: transport,
 * status, shape, emptiness. The session credentials are the one piece of shared state it reads,
 * taken as a copy once per request.
 */
#include "service/summary.hpp"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "diagnostics/log.hpp"
#include "diagnostics/operation.hpp"
#include "error/ov_error.hpp"
#include "service/session.hpp"
#include "text/json_strict.hpp"
#include "text/utf8.hpp"

namespace service {
namespace {

std::string trimmed(std::string_view s) {
  return std::string(text::utf8::trim_if(s, [](char32_t c) { return text::utf8::is_white_space(c); }));
}

// A reply body as JSON, or a discarded value when it is not JSON, or larger or deeper than any
// answer of the service, which would otherwise take gigabytes to build.
nlohmann::json parse_reply(std::string_view body) {
  try {
    return text::json_strict::parse(body, {.limits = {.max_bytes = 4 * 1024 * 1024, .max_depth = 32}, .unique = {}});
  } catch (const text::json_strict::Error&) {
    // A discarded value is neither object nor array, so parse_summary reports it as no summary.
    return nlohmann::json(nlohmann::json::value_t::discarded);
  }
}

// The summary of a reply body: an object's "summary" text, or a one-element array holding it.
std::optional<std::string> parse_summary(const std::string& body) {
  // {"summary": "x"} and ["x"] both give x; ["x", "y"], [] and {"summary": null} give nothing.
  auto value = parse_reply(body);
  if (value.is_object()) {
    auto it = value.find("summary");
    if (it != value.end() && it->is_string()) return it->get<std::string>();
  } else if (value.is_array() && value.size() == 1 && value[0].is_string()) {
    return value[0].get<std::string>();
  }
  return std::nullopt;
}

// The strings are taken by value so that the coroutine frame owns them across the await.
rt::Task<std::string> summarize(std::string transcript, std::string primary_language, std::string secondary_language,
                                SummaryTimeouts timeouts) {
  if (trimmed(transcript).empty()) throw OvError::other("summary_empty: There is nothing to summarise yet.");
  // The limit counts bytes before trimming: 60000 pass and 60001 fail, which is about 20000
  // Chinese characters at three UTF-8 bytes each.
  if (transcript.size() > kMaxTranscriptBytes) {
    throw OvError::other("summary_too_large: This meeting is too long to summarise.");
  }
  Credentials creds = credentials();
  if (creds.token.empty()) {
    throw OvError::other(fmt::format("service_unavailable: {}", kNoCredential));
  }
  nlohmann::ordered_json body;
  body["transcript"] = trimmed(transcript);
  body["primaryLanguage"] = trimmed(primary_language);
  body["secondaryLanguage"] = trimmed(secondary_language);
  net::HttpRequest request = net::HttpRequest::json("POST", fmt::format("{}/v1/summary", creds.endpoint), body);
  request.headers.emplace_back("Authorization", "Bearer " + creds.token);

  net::HttpResponse response;
  try {
    net::HttpClient::Options options;
    options.connect_timeout = timeouts.connect;
    options.timeout = timeouts.total;
    net::HttpClient client(options);
    // The client lives in this block, so it outlasts the awaited send; errors other than
    // TransportError pass through untouched.
    response = co_await client.send(std::move(request));
  } catch (const net::TransportError& e) {
    throw OvError::other(summary_transport_error(e));
  }
  if (!response.success()) {
    // The log gets only the status and reason; the body goes to readable_error for the user's
    // text.
    diagnostics::warn("service", "summary rejected with {} {}", response.status, response.reason());
    throw OvError::other(readable_error(static_cast<std::uint16_t>(response.status), response.body));
  }
  auto summary = parse_summary(response.body);
  if (!summary) throw OvError::other("summary_provider_error: Invalid summary response.");
  // Trimming serves only this test; the summary is returned with its outer white space intact.
  if (trimmed(*summary).empty()) throw OvError::other("summary_empty_response: The summary came back empty.");
  // The dereferenced optional is not moved implicitly, so without std::move the text would be
  // copied.
  co_return std::move(*summary);
}

}  // namespace

std::string summary_transport_error(const net::TransportError& error) {
  // Only a timeout changes the prefix; the connect flag reaches the log alone.
  const char* code = error.is_timeout() ? "summary_timeout" : "summary_connection_failed";
  diagnostics::warn("service", "summary transport failed timeout={} connect={}", error.is_timeout(),
                    error.is_connect());
  return fmt::format("{}: Meeting summary request could not complete.", code);
}

rt::Task<std::string> summarize_meeting(std::string transcript, std::string primary_language,
                                        std::string secondary_language, SummaryTimeouts timeouts) {
  diagnostics::Operation op("service_summarize_meeting");
  try {
    std::string summary =
        co_await summarize(std::move(transcript), std::move(primary_language), std::move(secondary_language), timeouts);
    op.finish_ok();
    co_return summary;
  } catch (const OvError& e) {
    op.finish_error(e.what());
    // Rethrows the same error, so the caller sees the text just recorded in the operation.
    throw;
  }
}

}  // namespace service
