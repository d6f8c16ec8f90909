#include "pkg/ssh/ssh.hpp"

#include <array>

#include "pkg/ssh/host_key.hpp"
#include "pkg/ssh/library.hpp"
#include "pkg/ssh/tcp.hpp"
#include "util/utf8.hpp"

namespace plumo::pkg::ssh {
namespace {

using errors::GeneralCause;

// Why the session's last libssh2 call failed; a call that timed out ran out of the deadline.
GeneralCause step_cause(LIBSSH2_SESSION* session, const Deadline& deadline) {
    if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_TIMEOUT) return deadline.cause();
    return library_cause(session);
}

errors::Result<Session, GeneralCause> open_session(const std::string& host, const Params& params,
                                                   const Deadline& deadline) {
    auto connected = connect_tcp(host, params.port, params.connect_timeout, deadline.at());
    if (!connected) return std::move(connected).take_error();
    Session s{std::move(*connected), nullptr};

    if (!library_ready()) return GeneralCause::library("libssh2 could not be initialised");
    s.session.reset(libssh2_session_init_ex(nullptr, nullptr, nullptr, nullptr));
    if (!s.session) return GeneralCause::library("libssh2 could not create a session");

    if (!deadline.bound(s.get())) return deadline.cause();
    if (libssh2_session_handshake(s.get(), s.socket.get()) != 0) {
        return step_cause(s.get(), deadline);
    }
    if (auto known = check_host_key(s.get(), host, params.port, params.known_hosts_path); !known) {
        return std::move(known).take_error();
    }
    if (!deadline.bound(s.get())) return deadline.cause();
    if (libssh2_userauth_publickey_fromfile_ex(s.get(), params.user.data(),
                                               static_cast<unsigned>(params.user.size()), nullptr,
                                               params.key_path.c_str(), nullptr) != 0) {
        return step_cause(s.get(), deadline);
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
    const Deadline deadline(params.total_timeout);
    auto opened = open_session(host, params, deadline);
    if (!opened) {
        return errors::Error(
            errors::kind::SshConnect{host, params.port, std::move(opened).take_error()});
    }
    return SSH(std::move(host), std::move(*opened), deadline, params.max_output);
}

errors::Result<std::string> SSH::run_command(std::string_view command) {
    ChannelPtr channel;
    errors::Result<std::string> result = run_on(channel, command);
    // Freeing the channel waits for the peer to close it when it has not yet: that wait, too,
    // gets only what is left of the deadline.
    if (channel && !deadline_.bound(session_.get())) session_.abandon();
    return result;
}

errors::Result<std::string> SSH::run_on(ChannelPtr& channel, std::string_view command) {
    LIBSSH2_SESSION* session = session_.get();
    auto fail = [&](GeneralCause cause) {
        return errors::Error(
            errors::kind::SshRunCommand{host_, std::string(command), std::move(cause)});
    };
    auto out_of_time = [&] { return fail(deadline_.cause()); };
    auto step_failure = [&] {
        // A step cut off by the deadline leaves the session mid-protocol.
        if (libssh2_session_last_errno(session) == LIBSSH2_ERROR_TIMEOUT) session_.abandon();
        return fail(step_cause(session, deadline_));
    };

    if (!deadline_.bound(session)) return out_of_time();
    channel.reset(libssh2_channel_open_ex(session, "session", 7, LIBSSH2_CHANNEL_WINDOW_DEFAULT,
                                          LIBSSH2_CHANNEL_PACKET_DEFAULT, nullptr, 0));
    if (!channel) return step_failure();
    // Standard error is discarded as it arrives and its window space handed back. Left
    // unread, it would fill the channel window while we wait for standard output, and a
    // script writing much to it would stall forever.
    libssh2_channel_handle_extended_data2(channel.get(), LIBSSH2_CHANNEL_EXTENDED_DATA_IGNORE);
    if (!deadline_.bound(session)) return out_of_time();
    if (libssh2_channel_process_startup(channel.get(), "exec", 4, command.data(),
                                        static_cast<unsigned>(command.size())) != 0) {
        return step_failure();
    }

    std::string output;
    std::array<char, 32768> buffer;
    for (;;) {
        // Each read waits only for what is left: output that keeps coming, slowly, does not
        // push the deadline back.
        if (!deadline_.bound(session)) return out_of_time();
        ssize_t n = libssh2_channel_read_ex(channel.get(), 0, buffer.data(), buffer.size());
        if (n < 0) return step_failure();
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
        if (libssh2_session_last_errno(session) != 0) return step_failure();
        return fail(GeneralCause::plain("connection lost before the end of the output"));
    }
    if (auto bad = util::find_utf8_error(output)) {
        return fail(GeneralCause::decode(util::describe(*bad)));
    }

    // The exit status arrives before the close. Another failed wait still leaves a status to
    // read; a command that has not ended by the deadline has none to trust.
    if (!deadline_.bound(session)) return out_of_time();
    if (libssh2_channel_wait_closed(channel.get()) == LIBSSH2_ERROR_TIMEOUT) {
        return step_failure();
    }
    int status = libssh2_channel_get_exit_status(channel.get());
    if (status != 0 || ended_by_signal(session, channel.get())) {
        return fail(GeneralCause::plain("execute command error exit"));
    }
    return output;
}

}  // namespace plumo::pkg::ssh
