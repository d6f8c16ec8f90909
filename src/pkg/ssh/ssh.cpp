#include "pkg/ssh/ssh.hpp"

#include <array>

#include "pkg/ssh/host_key.hpp"
#include "pkg/ssh/library.hpp"
#include "pkg/ssh/tcp.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::ssh {
namespace {

using errors::GeneralCause;
using logging::Target;

errors::Result<Session, GeneralCause> open_session(const std::string& host, const Params& params) {
    auto connected = connect_tcp(host, params.port, params.connect_timeout);
    if (!connected) return std::move(connected).take_error();
    Session s{std::move(*connected), nullptr};

    if (!library_ready()) return GeneralCause::library("libssh2 could not be initialised");
    s.session.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr));
    if (!s.session) return GeneralCause::library("libssh2 could not create a session");
    // Bounds the handshake, the login and every later read and write of the session.
    libssh2_session_set_timeout(s.get(), static_cast<long>(params.session_timeout.count()));

    if (libssh2_session_handshake(s.get(), s.socket.get()) != 0) return library_cause(s.get());
    if (auto known = check_host_key(s.get(), host, params.port, params.known_hosts_path); !known) {
        return std::move(known).take_error();
    }
    if (libssh2_userauth_publickey_fromfile_ex(s.get(), params.user.data(),
                                               static_cast<unsigned>(params.user.size()), nullptr,
                                               params.key_path.c_str(), nullptr) != 0) {
        return library_cause(s.get());
    }
    return s;
}

// libssh2 reports the exit status of a command killed by a signal as 0; the signal name is
// what tells the two apart.
bool ended_by_signal(LIBSSH2_SESSION* session, LIBSSH2_CHANNEL* channel) {
    char* signal = nullptr;
    size_t length = 0;
    libssh2_channel_get_exit_signal(channel, &signal, &length, nullptr, nullptr, nullptr, nullptr);
    if (signal == nullptr) return false;
    libssh2_free(session, signal);
    return true;
}

}  // namespace

errors::Result<SSH> SSH::connect(std::string host, const Params& params) {
    return errors::raise_now(connect_deferred(std::move(host), params));
}

errors::Result<std::string> SSH::run_command(std::string_view command) {
    return errors::raise_now(run_command_deferred(command));
}

errors::Deferred<SSH> SSH::connect_deferred(std::string host, const Params& params) {
    auto opened = open_session(host, params);
    if (!opened) {
        return errors::Unraised{
            Target::ssh,
            errors::kind::SshConnect{host, params.port, std::move(opened).take_error()}};
    }
    return SSH(std::move(host), std::move(*opened), params.max_output);
}

errors::Deferred<std::string> SSH::run_command_deferred(std::string_view command) {
    LIBSSH2_SESSION* session = session_.get();
    auto fail = [&](GeneralCause cause) {
        return errors::Unraised{Target::ssh, errors::kind::SshRunCommand{
                                                 host_, std::string(command), std::move(cause)}};
    };
    auto library_failure = [&] {
        GeneralCause cause = library_cause(session);
        if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_TIMEOUT) session_.abandon();
        return fail(std::move(cause));
    };

    ChannelPtr channel(libssh2_channel_open_ex(session, "session", 7,
                                               LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                               LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
    if (!channel) return library_failure();
    // Standard error is discarded as it arrives and its window space handed back. Left
    // unread, it would fill the channel window while we wait for standard output, and a
    // script writing much to it would stall forever.
    libssh2_channel_handle_extended_data2(channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    if (libssh2_channel_process_startup(channel.get(), "exec", 4, command.data(),
                                        static_cast<unsigned>(command.size())) != 0) {
        return library_failure();
    }

    std::string output;
    std::array<char, 32768> buffer;
    for (;;) {
        ssize_t n = libssh2_channel_read_ex(channel.get(), 0, buffer.data(), buffer.size());
        if (n < 0) return library_failure();
        if (n == 0) break;
        if (output.size() + static_cast<size_t>(n) > max_output_) {
            return fail(GeneralCause::plain("command output exceeds " +
                                            std::to_string(max_output_) + " bytes"));
        }
        output.append(buffer.data(), static_cast<size_t>(n));
    }
    // libssh2 also reads 0 when the connection broke before the end of the output; only a
    // real end of file means the output is complete.
    if (!libssh2_channel_eof(channel.get())) {
        if (libssh2_session_last_errno(session) != 0) return library_failure();
        return fail(GeneralCause::plain("connection lost before the end of the output"));
    }
    if (auto bad = util::find_utf8_error(output)) {
        return fail(GeneralCause::decode(util::describe(*bad)));
    }

    // The exit status arrives before the close. A failed wait still leaves a status to read.
    if (libssh2_channel_wait_closed(channel.get()) == LIBSSH2_ERROR_TIMEOUT) session_.abandon();
    int status = libssh2_channel_get_exit_status(channel.get());
    if (status != 0 || ended_by_signal(session, channel.get())) {
        return fail(GeneralCause::plain("execute command error exit"));
    }
    return output;
}

}  // namespace plumo::pkg::ssh
