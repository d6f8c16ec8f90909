#include "http/stream.hpp"

#include <linux/sockios.h>
#include <openssl/ssl.h>
#include <sys/ioctl.h>

#include <algorithm>

namespace plumo::http {

Stream::Stream(Socket socket) : plain_(std::make_unique<Socket>(std::move(socket))) {
    // Input is read only once the socket is readable, and a spurious wake-up must not block
    // the worker thread.
    boost::system::error_code ignored;
    plain_->non_blocking(true, ignored);
}

void Stream::start_tls(std::shared_ptr<TlsContext> context) {
    context_ = std::move(context);
    tls_ = std::make_unique<TlsStream>(std::move(*plain_), *context_);
    plain_.reset();
    // OpenSSL's own record buffers go back to the allocator whenever they are empty, so that a
    // connection idling between scrapes, or waiting in the middle of its handshake, does not
    // hold them.
    SSL_set_mode(tls_->native_handle(), SSL_MODE_RELEASE_BUFFERS);
}

std::string_view Stream::alpn() const {
    if (!tls_) return {};
    const unsigned char* protocol = nullptr;
    unsigned length = 0;
    SSL_get0_alpn_selected(tls_->native_handle(), &protocol, &length);
    if (protocol == nullptr) return {};
    return {reinterpret_cast<const char*>(protocol), length};
}

void Stream::close() {
    boost::system::error_code ignored;
    Socket& s = socket();
    s.shutdown(Socket::shutdown_both, ignored);
    s.close(ignored);
}

size_t Stream::unsent_bytes() {
    int queued = 0;
    if (::ioctl(socket().native_handle(), SIOCOUTQ, &queued) != 0 || queued < 0) return 0;
    return static_cast<size_t>(queued);
}

boost::asio::const_buffer Stream::next_record() {
    while (next_piece_ < pending_.size() && pending_[next_piece_].size() == 0) ++next_piece_;
    if (next_piece_ == pending_.size()) return {};
    boost::asio::const_buffer& first = pending_[next_piece_];
    if (first.size() >= RECORD_BYTES) {
        boost::asio::const_buffer record(first.data(), RECORD_BYTES);
        first += RECORD_BYTES;
        return record;
    }
    gathered_.clear();
    while (next_piece_ < pending_.size() && gathered_.size() < RECORD_BYTES) {
        boost::asio::const_buffer& piece = pending_[next_piece_];
        size_t take = std::min(piece.size(), RECORD_BYTES - gathered_.size());
        const char* bytes = static_cast<const char*>(piece.data());
        gathered_.insert(gathered_.end(), bytes, bytes + take);
        piece += take;
        if (piece.size() == 0) ++next_piece_;
    }
    return boost::asio::buffer(gathered_);
}

}  // namespace plumo::http
