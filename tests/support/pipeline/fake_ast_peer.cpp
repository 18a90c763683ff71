/*
 * Plays the service side of a translate session over the fake WebSocket server. Each connection
 * index gets its own frame handler, which decodes a request, checks it against that connection's
 * progress, records it and returns the scripted steps for the server to play. Requests and
 * violations are kept here under `mu`, while the target and the end of a connection come from the
 * server's record; sessions() joins the two. Replacing the scripts makes new handlers with blank
 * progress but keeps what was already recorded.
 */
#include "support/pipeline/fake_ast_peer.hpp"

#include <condition_variable>
#include <cstring>
#include <mutex>

#include "translate.pb.h"

namespace test_support {

namespace {

// Enough scripted connections for any reconnecting test; later ones share the last one's record.
constexpr std::size_t kConnections = 64;

// Looks for a binary step that decodes to event 150, so a script whose on_start only reports an
// error does not count as starting the session.
bool sends_session_started(const std::vector<ws::Step>& steps) {
  for (const auto& s : steps) {
    asttest::TranslateResponse r;
    if (s.kind == ws::Step::Kind::SendBinary && r.ParseFromString(s.data) && r.event() == 150) return true;
  }
  return false;
}

AstRequest to_request(const asttest::TranslateRequest& m) {
  AstRequest r;
  r.event = m.event();
  r.session_id = m.request_meta().session_id();
  r.mode = m.request().mode();
  r.source_language = m.request().source_language();
  r.target_language = m.request().target_language();
  r.speaker = m.request().speaker();
  const std::string& pcm = m.source_audio().binary_data();
  // An odd trailing byte is dropped: 5 bytes give 2 samples.
  r.samples.resize(pcm.size() / 2);
  for (std::size_t i = 0; i < r.samples.size(); ++i) {
    // Going through unsigned bytes avoids sign extension: 00 80 becomes 0x8000 and then -32768.
    const auto lo = static_cast<std::uint8_t>(pcm[2 * i]);
    const auto hi = static_cast<std::uint8_t>(pcm[2 * i + 1]);
    r.samples[i] = static_cast<std::int16_t>(static_cast<std::uint16_t>(lo | (hi << 8)));
  }
  return r;
}

}  // namespace

std::string ast_response(const AstEvent& e) {
  asttest::TranslateResponse r;
  r.set_event(e.event);
  r.set_text(e.text);
  r.set_data(e.data);
  r.set_start_time(e.start_time);
  r.set_end_time(e.end_time);
  r.set_detected_language(e.detected_language);
  // Tests for presence, not value: a status of 0 still adds the metadata.
  if (e.status) {
    r.mutable_response_meta()->set_status_code(*e.status);
    r.mutable_response_meta()->set_message(e.message);
  }
  return r.SerializeAsString();
}

ws::Step ast_send(const AstEvent& e) { return ws::send_binary(ast_response(e)); }

std::string ast_audio(const std::vector<float>& samples) {
  std::string out(samples.size() * 4, '\0');
  for (std::size_t i = 0; i < samples.size(); ++i) {
    std::uint32_t bits = 0;
    std::memcpy(&bits, &samples[i], 4);
    // Lowest byte first whatever the host's order: 1.0f is 0x3F800000 and goes out as 00 00 80 3F.
    for (int b = 0; b < 4; ++b) out[4 * i + b] = static_cast<char>((bits >> (8 * b)) & 0xFF);
  }
  return out;
}

struct FakeAstPeer::Impl {
  std::string token;
  mutable std::mutex mu;
  mutable std::condition_variable cv;
  std::vector<AstSession> sessions;
  // Last, so that it goes first: its thread runs the handlers, which use the members above.
  FakeWsServer server;

  Impl(std::string t, TlsMode tls) : token(std::move(t)), server(tls) {}

  void update(std::size_t index, const std::function<void(AstSession&)>& f) {
    {
      std::lock_guard lock(mu);
      // A handler may be the first to report its index, so the list grows to fit it.
      if (sessions.size() <= index) sessions.resize(index + 1);
      f(sessions[index]);
    }
    // Notified after the lock is released, so a woken waiter can take it at once.
    cv.notify_all();
  }

  // The peer's side of one connection: reads each request, checks its place in the protocol and
  // answers from the script.
  ws::FrameHandler handler(std::size_t index, const AstScript& script) {
    struct Progress {
      bool start_seen = false;
      bool started = false;
      bool finished = false;
      std::size_t tasks = 0;
      std::string session_id;
    };
    // Shared because the handler is copied along with its script; all copies must see the same
    // progress.
    auto p = std::make_shared<Progress>();
    return [this, index, script, p](const WsFrame& f) -> std::vector<ws::Step> {
      std::vector<std::string> wrong;
      // Moves the request and the violations out, so it is called once per frame, after the last
      // use of either.
      auto note = [&](AstRequest* r) {
        update(index, [&](AstSession& s) {
          if (r) s.requests.push_back(std::move(*r));
          for (auto& w : wrong) s.violations.push_back(std::move(w));
        });
      };
      asttest::TranslateRequest m;
      if (!f.binary || !m.ParseFromString(f.data)) {
        wrong.push_back(f.binary ? "undecodable request" : "text frame");
        note(nullptr);
        return {};
      }
      AstRequest r = to_request(m);
      // These checks only add violations; the request is still recorded and the switch below still
      // picks its scripted answer.
      if (p->finished) wrong.push_back("request after FinishSession");
      if (!p->start_seen && r.event != 100) wrong.push_back("first request is " + std::to_string(r.event));
      if (p->start_seen && r.event == 100) wrong.push_back("second StartSession");
      if (p->start_seen && r.session_id != p->session_id) wrong.push_back("session id changed");
      std::vector<ws::Step> answer;
      switch (r.event) {
        case 100:
          // The first StartSession fixes the id; a second one is noted but does not replace it.
          if (!p->start_seen) p->session_id = r.session_id;
          p->start_seen = true;
          // Judged from the script's answer, not from what went over the wire. Once true it stays
          // true.
          p->started = p->started || sends_session_started(script.on_start);
          answer = script.on_start;
          break;
        case 200:
          if (!p->started) wrong.push_back("TaskRequest before SessionStarted");
          // Counted from 1 before the lookup, so key 3 answers the third TaskRequest; a number
          // without an entry gets no answer.
          if (auto it = script.on_task.find(++p->tasks); it != script.on_task.end()) answer = it->second;
          break;
        case 102: {
          asttest::TranslateRequest only;
          only.set_event(102);
          only.mutable_request_meta()->set_session_id(r.session_id);
          // Compares against a request rebuilt from the event and session id alone; any further
          // field that is set changes the bytes.
          if (m.SerializeAsString() != only.SerializeAsString()) {
            wrong.push_back("FinishSession carries more than the session id");
          }
          p->finished = true;
          answer = script.on_finish;
          break;
        }
        default:
          wrong.push_back("unknown request " + std::to_string(r.event));
      }
      // Recorded before the answer is sent, so a test that has seen the reply also finds the
      // request in sessions().
      note(&r);
      return answer;
    };
  }

  WsScript to_ws(std::size_t index, const AstScript& a) {
    WsScript w;
    w.upgrade = a.upgrade;
    w.refuse_status = a.refuse_status;
    w.admit = [token = token](const std::string& target, const Headers& headers) {
      // The path is checked before the token, so a wrong path gives 404 even with a valid token.
      if (target != "/v1/translate") return 404;
      auto it = headers.find("Authorization");
      return it != headers.end() && it->second == "Bearer " + token ? 101 : 401;
    };
    switch (a.log_id) {
      case AstLogId::Valid:
        w.response_headers["X-Tt-Logid"] = kAstLogId;
        break;
      case AstLogId::NonAscii:
        w.response_headers["X-Tt-Logid"] = "logid-\xC3\xA9-0001";
        break;
      case AstLogId::Missing:
        break;
    }
    w.steps = {ws::on_each_frame(handler(index, a))};
    return w;
  }
};

FakeAstPeer::FakeAstPeer(std::string token, TlsMode tls) : impl_(std::make_shared<Impl>(std::move(token), tls)) {
  // Lets a peer that is never given scripts check the token and answer StartSession and
  // FinishSession.
  set_scripts({AstScript{}});
}

FakeAstPeer::~FakeAstPeer() = default;

void FakeAstPeer::set_scripts(std::vector<AstScript> scripts) {
  if (scripts.empty()) scripts.emplace_back();
  std::vector<WsScript> ws;
  // Each index needs its own WsScript because the handler carries the index and its progress. With
  // two scripts, index 0 plays the first and indexes 1 to 63 play the second.
  for (std::size_t i = 0; i < kConnections; ++i)
    ws.push_back(impl_->to_ws(i, scripts[std::min(i, scripts.size() - 1)]));
  impl_->server.set_scripts(std::move(ws));
}

std::string FakeAstPeer::endpoint() const {
  std::string url = impl_->server.url("");
  // The managed session keeps the service's web address and derives the WebSocket scheme itself.
  if (url.starts_with("wss://")) return "https://" + url.substr(6);
  return "http://" + url.substr(5);
}

std::size_t FakeAstPeer::connection_count() const { return impl_->server.connection_count(); }

std::vector<AstSession> FakeAstPeer::sessions() const {
  // Copied before `mu` is taken, so the server's lock and this one are never held together.
  const auto connections = impl_->server.connections();
  std::lock_guard lock(impl_->mu);
  std::vector<AstSession> out = impl_->sessions;
  // A connection refused at the upgrade sent no frames and has no entry of its own; this gives it
  // one for its target and end.
  if (out.size() < connections.size()) out.resize(connections.size());
  for (std::size_t i = 0; i < connections.size(); ++i) {
    out[i].target = connections[i].target;
    out[i].ended = connections[i].ended;
  }
  return out;
}

bool FakeAstPeer::wait_until(const std::function<bool(const std::vector<AstSession>&)>& pred,
                             std::chrono::milliseconds timeout) const {
  const auto until = std::chrono::steady_clock::now() + timeout;
  while (std::chrono::steady_clock::now() < until) {
    // Runs without `mu` held, because sessions() locks it itself.
    if (pred(sessions())) return true;
    std::unique_lock lock(impl_->mu);
    // The short wait doubles as polling: a connection ending changes only the server's record,
    // which does not notify `cv`.
    impl_->cv.wait_for(lock, std::chrono::milliseconds(10));
  }
  // One last look, so a change during the final wait still counts and a zero timeout checks once.
  return pred(sessions());
}

}  // namespace test_support
