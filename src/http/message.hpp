#pragma once

#include <functional>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <vector>

#include "http/later.hpp"
#include "util/ip.hpp"

namespace plumo::http {

// What the handlers see of a request. The body is not carried (the transport discards request
// bodies as they arrive), nor are headers but those a handler may answer differently by.
struct Request {
    std::string method;
    // The request target as sent: origin form "/p?q", absolute form "http://h/p", authority
    // form "h:80" or "*". HTTP/2 gives :path, or :authority for CONNECT.
    std::string target;
    // The Accept-Encoding field as sent, several fields joined with ", "; empty when absent.
    std::string accept_encoding;
    // The Authorization field as sent (the first, should there be several); empty when absent.
    std::string authorization;
};

// A response body: pieces sent one after another, kept alive by an owner that shares them
// (the page store, the exposition), so that sending copies nothing and no buffer is made for
// one response.
class Body {
  public:
    Body() = default;
    // The whole text, as one piece.
    Body(std::shared_ptr<const std::string> text)
        : owner_(std::move(text)),
          single_(owner_ ? *static_cast<const std::string*>(owner_.get()) : std::string_view()),
          size_(single_.size()) {}
    // Pieces that `owner` keeps alive and unchanged for as long as it lives.
    Body(std::shared_ptr<const void> owner, std::span<const std::string_view> pieces)
        : owner_(std::move(owner)), pieces_(pieces) {
        for (std::string_view piece : pieces_) size_ += piece.size();
    }

    std::span<const std::string_view> pieces() const {
        if (pieces_.data() != nullptr) return pieces_;
        return {&single_, single_.empty() ? 0u : 1u};
    }
    size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

    // The pieces joined.
    std::string text() const {
        std::string joined;
        joined.reserve(size_);
        for (std::string_view piece : pieces()) joined += piece;
        return joined;
    }

  private:
    std::shared_ptr<const void> owner_;
    std::string_view single_;
    std::span<const std::string_view> pieces_;
    size_t size_ = 0;
};

// A complete response. The transport adds the framing (content length) itself.
struct Response {
    unsigned status = 200;
    std::vector<std::pair<std::string, std::string>> headers;
    // None when empty.
    Body body;
    // The connection ends after this answer (HTTP/1.1 says "Connection: close", HTTP/2 sends
    // GOAWAY): a client that is refused gets its answer and no more.
    bool last = false;
};

// What the service gives for a request: its response at once; `later`, when it took a Later
// from the request's Deferral and answers through that; or `busy`, when the request needs
// work the connection may not wait for now (HTTP/2 refuses the stream, the client may ask
// again; HTTP/1.1 answers 503).
struct Answer {
    enum class Kind { now, later, busy };

    Answer(Response answered) : response(std::move(answered)) {}
    static Answer later() { return Answer(Kind::later); }
    static Answer busy() { return Answer(Kind::busy); }

    Kind kind = Kind::now;
    Response response;

  private:
    explicit Answer(Kind k) : kind(k) {}
};

// The handler of one connection: maps each request to its answer. Built per connection, it
// already knows the client's address; the transport knows nothing of routing. A handler that
// always answers at once may be given as a function of the request alone.
class Service {
  public:
    using Handler = std::function<Answer(Request, Deferral&)>;

    Service() = default;
    template <typename F>
    requires std::is_invocable_r_v<Answer, F&, Request, Deferral&> Service(F handler)
        : handler_(std::move(handler)) {}
    template <typename F>
    requires(std::is_invocable_r_v<Response, F&, Request> &&
             !std::is_invocable_v<F&, Request, Deferral&>) Service(F handler)
        : handler_([handler = std::move(handler)](Request request, Deferral&) mutable -> Answer {
              return handler(std::move(request));
          }) {}

    explicit operator bool() const { return static_cast<bool>(handler_); }
    Answer operator()(Request request, Deferral& deferral) const {
        return handler_(std::move(request), deferral);
    }

  private:
    Handler handler_;
};

// The handler's answer to `request`. A handler that throws is a fatal internal error, over
// either protocol.
Answer answer(const Service& service, Request request, Deferral& deferral);

// Builds the handler of each accepted connection from the client's address as the socket
// reports it (an IPv4 client of an IPv6 listener stays IPv4-mapped). Called once per
// connection, so what a handler needs is set up then and not again for every request.
using ServiceFactory = std::function<Service(const util::IpAddr& client)>;

}  // namespace plumo::http
