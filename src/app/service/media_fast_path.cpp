#include "app/service/media_fast_path.hpp"

#include <fcntl.h>
#include <poll.h>
#include <sys/sendfile.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <optional>
#include <vector>

#include "app/service/lesson_files.hpp"
#include "app/service/server.hpp"
#include "common/files.hpp"

namespace app::service {

namespace {

constexpr std::string_view MEDIA_PATH = "/media/video/";
constexpr std::string_view VERSION = "HTTP/1.1";
// Store ids are 32 characters; anything far longer is no id of this service.
constexpr std::size_t MAX_ID_LENGTH = 64;
// Answers up to this size, head included, are copied and sent in one write.
constexpr std::size_t SMALL_ANSWER = 64 * 1024;
// Bodies past this size are downloads rather than a player's ranges (write_file_answer).
constexpr std::uint64_t LONG_ANSWER = 16u << 20;

bool is_id_char(char c) {
    return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
}

// The characters of a header name (a token).
bool is_name_char(char c) {
    return is_id_char(c) || std::string_view("!#$%&'*+-.^_`|~").find(c) != std::string_view::npos;
}

// Visible ASCII, space and tab: nothing the library might read differently.
bool is_plain_value(std::string_view value) {
    for (char c : value)
        if (c != '\t' && (c < 0x20 || c > 0x7e)) return false;
    return value.empty() || (value.back() != ' ' && value.back() != '\t');
}

bool same_text_any_case(std::string_view a, std::string_view b) {
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin(), [](char x, char y) {
               return (x >= 'A' && x <= 'Z' ? x + 32 : x) == (y >= 'A' && y <= 'Z' ? y + 32 : y);
           });
}

// Whether `line`, a request line or the start of one, begins as a request for a lesson's file.
bool could_be_media_line(std::string_view line) {
    for (std::string_view method : {"GET ", "HEAD "}) {
        const std::string prefix = std::string(method) + std::string(MEDIA_PATH);
        if (line.size() < prefix.size() ? prefix.starts_with(line) : line.starts_with(prefix)) return true;
    }
    return false;
}

// "GET /media/video/<id> HTTP/1.1", exactly.
bool read_request_line(std::string_view line, MediaRequest& request) {
    if (line.starts_with("GET ")) {
        line.remove_prefix(4);
    } else if (line.starts_with("HEAD ")) {
        request.head = true;
        line.remove_prefix(5);
    } else {
        return false;
    }
    if (!line.starts_with(MEDIA_PATH)) return false;
    line.remove_prefix(MEDIA_PATH.size());
    const std::size_t space = line.find(' ');
    if (space == std::string_view::npos || line.substr(space + 1) != VERSION) return false;
    const std::string_view id = line.substr(0, space);
    if (id.empty() || id.size() > MAX_ID_LENGTH || !std::all_of(id.begin(), id.end(), is_id_char)) return false;
    request.lesson_id = id;
    return true;
}

// "bytes=<first>-<last>", either number left out but not both, the first not past the last: the
// one range a player asks for. The library refuses some other forms itself before any handler
// sees them (a first past the last, a number too large, other units), and reads lists of
// ranges; those stay its business.
bool is_single_byte_range(std::string_view value) {
    constexpr std::string_view UNIT = "bytes=";
    constexpr std::size_t MAX_DIGITS = 18;  // any such number fits a signed 64-bit offset
    if (!value.starts_with(UNIT)) return false;
    value.remove_prefix(UNIT.size());
    const std::size_t dash = value.find('-');
    if (dash == std::string_view::npos) return false;
    const std::string_view first = value.substr(0, dash), last = value.substr(dash + 1);
    auto digits = [](std::string_view text) {
        return text.size() <= MAX_DIGITS && std::all_of(text.begin(), text.end(), [](char c) { return c >= '0' && c <= '9'; });
    };
    if (!digits(first) || !digits(last) || (first.empty() && last.empty())) return false;
    return first.empty() || last.empty() || std::stoll(std::string(first)) <= std::stoll(std::string(last));
}

// Takes one header line into the request; false when the library must read the request.
bool read_header(std::string_view line, MediaRequest& request, bool& has_host, bool& has_connection) {
    const std::size_t colon = line.find(':');
    if (colon == std::string_view::npos || colon == 0) return false;
    const std::string_view name = line.substr(0, colon);
    if (!std::all_of(name.begin(), name.end(), is_name_char)) return false;
    std::string_view value = line.substr(colon + 1);
    while (!value.empty() && (value.front() == ' ' || value.front() == '\t')) value.remove_prefix(1);
    if (!is_plain_value(value)) return false;

    auto once = [&value](std::optional<std::string>& field) {
        if (field || value.empty()) return false;
        field = std::string(value);
        return true;
    };
    if (same_text_any_case(name, "Host")) {
        if (has_host) return false;
        has_host = true;
        return host_allowed(value);  // the library answers the guard's refusal
    }
    if (same_text_any_case(name, "Range")) return is_single_byte_range(value) && once(request.ask.range);
    if (same_text_any_case(name, "If-Range")) return once(request.ask.if_range);
    if (same_text_any_case(name, "If-None-Match")) return once(request.ask.if_none_match);
    if (same_text_any_case(name, "If-Modified-Since")) return once(request.ask.if_modified_since);
    if (same_text_any_case(name, "Connection")) {
        if (has_connection) return false;
        has_connection = true;
        // The library closes on exactly "close" and keeps the connection on anything else;
        // only the two usual values are taken here.
        request.close = value == "close";
        return request.close || same_text_any_case(value, "keep-alive");
    }
    // A body, or a change of protocol: the library's business.
    for (std::string_view refused : {"Content-Length", "Transfer-Encoding", "Expect", "Upgrade"})
        if (same_text_any_case(name, refused)) return false;
    return true;
}

HeadReading library() { return {HeadVerdict::Library, {}}; }

}  // namespace

HeadReading read_media_head(std::string_view bytes, std::size_t limit) {
    const std::size_t line_end = bytes.find("\r\n");
    if (!could_be_media_line(bytes.substr(0, line_end))) return library();
    const std::size_t head_end = bytes.find("\r\n\r\n");
    if (head_end == std::string_view::npos || head_end + 4 > limit) {
        // A line ended by a bare LF never gets its CRLF; the library reads such heads.
        for (std::size_t at = bytes.find('\n'); at != std::string_view::npos; at = bytes.find('\n', at + 1))
            if (at == 0 || bytes[at - 1] != '\r') return library();
        const bool may_fit = head_end == std::string_view::npos && bytes.size() < limit;
        return may_fit ? HeadReading{HeadVerdict::Incomplete, {}} : library();
    }

    HeadReading reading{HeadVerdict::Media, {}};
    MediaRequest& request = reading.request;
    if (!read_request_line(bytes.substr(0, line_end), request)) return library();
    bool has_host = false, has_connection = false;
    for (std::size_t at = line_end + 2; at < head_end + 2;) {
        const std::size_t end = bytes.find("\r\n", at);
        const std::string_view line = bytes.substr(at, end - at);
        // A line that starts with a blank continues the last one (obsolete folding).
        if (line.front() == ' ' || line.front() == '\t') return library();
        if (!read_header(line, request, has_host, has_connection)) return library();
        at = end + 2;
    }
    if (!has_host) return library();
    request.length = head_end + 4;
    return reading;
}

std::string file_answer_head(const FileAnswer& answer, bool close, const ConnectionTerms& terms) {
    auto headers = answer.headers;
    if (answer.has_body) {
        headers.emplace_back("Content-Type", answer.content_type);
        headers.emplace_back("Content-Length", std::to_string(answer.length));
    } else {
        headers.emplace_back("Content-Length", "0");
    }
    if (close)
        headers.emplace_back("Connection", "close");
    else
        headers.emplace_back("Keep-Alive", "timeout=" + std::to_string(terms.keep_alive_timeout_sec) +
                                               ", max=" + std::to_string(terms.max_requests));
    std::stable_sort(headers.begin(), headers.end(), [](const auto& a, const auto& b) {
        return std::lexicographical_compare(a.first.begin(), a.first.end(), b.first.begin(), b.first.end(),
                                            [](unsigned char x, unsigned char y) {
                                                return std::tolower(x) < std::tolower(y);
                                            });
    });
    const char* reason = "OK";
    switch (answer.status) {
        case 206: reason = "Partial Content"; break;
        case 304: reason = "Not Modified"; break;
        case 416: reason = "Range Not Satisfiable"; break;
        default: break;
    }
    std::string head = "HTTP/1.1 " + std::to_string(answer.status) + " " + reason + "\r\n";
    for (const auto& [name, value] : headers) head += name + ": " + value + "\r\n";
    return head + "\r\n";
}

namespace {

// Sends all of `data`, waiting for room within the write time-out; false when the client is
// gone, too slow, or the server stops.
bool send_all(int socket, const char* data, std::size_t size, bool more, const ConnectionTerms& terms) {
    const int flags = MSG_NOSIGNAL | MSG_DONTWAIT | (more ? MSG_MORE : 0);
    while (size > 0) {
        ssize_t sent = ::send(socket, data, size, flags);
        if (sent > 0) {
            data += sent;
            size -= static_cast<std::size_t>(sent);
            continue;
        }
        if (sent < 0 && errno == EINTR) continue;
        if (sent == 0 || (errno != EAGAIN && errno != EWOULDBLOCK)) return false;
        if (terms.stopping != nullptr && *terms.stopping) return false;
        pollfd entry{socket, POLLOUT, 0};
        int ready = 0;
        do ready = ::poll(&entry, 1, terms.write_timeout_ms);
        while (ready < 0 && errno == EINTR);
        if (ready <= 0) return false;
    }
    return true;
}

// Sends `length` bytes of the file from `offset` straight from the page cache. The socket's send
// time-out (set by the listener) bounds each wait for room.
bool send_file_part(int socket, int file, std::uint64_t offset, std::uint64_t length, const ConnectionTerms& terms) {
    off_t at = static_cast<off_t>(offset);
    while (length > 0) {
        const std::size_t want = static_cast<std::size_t>(std::min<std::uint64_t>(length, FILE_CHUNK));
        ssize_t sent = ::sendfile(socket, file, &at, want);
        if (sent < 0 && errno == EINTR) continue;
        if (sent <= 0) return false;  // the client is gone or too slow, or the file shrank
        length -= static_cast<std::uint64_t>(sent);
        if (length > 0 && terms.stopping != nullptr && *terms.stopping) return false;
    }
    return true;
}

// Sends `length` bytes of the file from `offset`, read a buffer at a time.
bool copy_file_part(int socket, int file, std::uint64_t offset, std::uint64_t length, const ConnectionTerms& terms) {
    std::vector<char>& buffer = file_chunk_buffer();
    while (length > 0) {
        const auto want = static_cast<std::size_t>(std::min<std::uint64_t>(length, buffer.size()));
        ssize_t got = ::pread(file, buffer.data(), want, static_cast<off_t>(offset));
        if (got <= 0) return false;  // the file shrank or failed: the answer cannot be completed
        offset += static_cast<std::uint64_t>(got);
        length -= static_cast<std::uint64_t>(got);
        if (!send_all(socket, buffer.data(), static_cast<std::size_t>(got), false, terms)) return false;
        if (length > 0 && terms.stopping != nullptr && *terms.stopping) return false;
    }
    return true;
}

// Writes the head and the answer's part of the file. A small answer leaves in one write. A
// player's range leaves as its head, marked as having more to come so that it goes with the
// first bytes, and then the bytes straight from the page cache, which gets the first of them
// out soonest. A long download is copied a buffer at a time instead: on loopback that measured
// faster than sendfile for whole files, and it is how the library sent them.
bool write_file_answer(int socket, int file, const std::string& head, const FileAnswer& answer, bool with_body,
                       const ConnectionTerms& terms) {
    if (!with_body || answer.length == 0) return send_all(socket, head.data(), head.size(), false, terms);
    if (head.size() + answer.length > SMALL_ANSWER) {
        if (!send_all(socket, head.data(), head.size(), true, terms)) return false;
        return answer.length > LONG_ANSWER ? copy_file_part(socket, file, answer.start, answer.length, terms)
                                           : send_file_part(socket, file, answer.start, answer.length, terms);
    }
    std::vector<char>& buffer = file_chunk_buffer();
    std::memcpy(buffer.data(), head.data(), head.size());
    const auto length = static_cast<std::size_t>(answer.length);
    ssize_t got = ::pread(file, buffer.data() + head.size(), length, static_cast<off_t>(answer.start));
    if (got != static_cast<ssize_t>(length)) return false;  // the file shrank or failed
    return send_all(socket, buffer.data(), head.size() + length, false, terms);
}

}  // namespace

DirectVerdict answer_media_request(std::string_view waiting, int socket, const ConnectionTerms& terms) {
    const HeadReading reading = read_media_head(waiting, MAX_DIRECT_HEAD);
    if (reading.verdict == HeadVerdict::Incomplete) return {DirectVerdict::Incomplete};
    if (reading.verdict == HeadVerdict::Library) return {DirectVerdict::Library};
    const MediaRequest& request = reading.request;

    const auto path = safe_lesson_file(request.lesson_id);
    if (!path) return {DirectVerdict::Library};
    const common::files::Fd file(::open(path->c_str(), O_RDONLY | O_CLOEXEC));
    struct stat info{};
    if (file.fd < 0 || ::fstat(file.fd, &info) != 0 || !S_ISREG(info.st_mode)) return {DirectVerdict::Library};

    const FileAnswer answer = plan_file_answer(request.ask, info, FileOptions{}, *path);
    const bool close = request.close || terms.last;
    const bool written =
        write_file_answer(socket, file.fd, file_answer_head(answer, close, terms), answer, !request.head, terms);
    return {DirectVerdict::Answered, request.length, written && !close};
}

}  // namespace app::service
