// The player's file requests answered on the connection itself. A player asks for range after
// range of a lesson's file; each of these requests is plain enough to be read and answered
// without the HTTP library, by the same rules (file_answers.hpp, lesson_files.hpp, the host
// guard of server.hpp), which saves the library's work for every range. Anything else, or
// anything unusual about a request, is left to the library, which then reads the request from
// its first byte: nothing of it is taken before the answer is certain.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "app/service/file_answers.hpp"
#include "app/service/listener.hpp"

namespace app::service {

// A GET or HEAD of /media/video/<lesson_id> that the connection answers itself.
struct MediaRequest {
    bool head = false;  // HEAD: the answer without its body
    std::string lesson_id;
    FileAsk ask;
    bool close = false;       // the client asked to close the connection after the answer
    std::size_t length = 0;   // bytes of the request's head, its blank line included
};

enum class HeadVerdict { Incomplete, Library, Media };

struct HeadReading {
    HeadVerdict verdict = HeadVerdict::Library;
    MediaRequest request;  // Media only
};

// Reads the bytes that begin a connection's next request. Media when they start with a whole
// head that the connection answers itself: HTTP/1.1; GET or HEAD; the path /media/video/ and a
// plain id (ASCII letters and digits, as the store makes them); a Host the guard lets through;
// no body (no Content-Length, Transfer-Encoding or Expect); no upgrade; CRLF line ends; header
// lines of a name, a colon and a value without control characters, trailing blanks or bytes
// outside ASCII; each header the answer reads at most once, and not empty; a Range of one plain
// byte range; Connection absent, "close" or keep-alive. Incomplete while such a head may still be arriving and its bytes stay
// under `limit`. Library for everything else, as early as the bytes show it.
HeadReading read_media_head(std::string_view bytes, std::size_t limit);

// The start of a file answer as the library writes it: status line, then every header sorted
// by name without regard to case, then the blank line.
std::string file_answer_head(const FileAnswer& answer, bool close, const ConnectionTerms& terms);

// The listener's direct answerer (listener.hpp) for the player's file requests. A request whose
// lesson has no file that may be handed out, or whose file cannot be opened, is left to the
// library (which answers 404 in its own form).
DirectVerdict answer_media_request(std::string_view waiting, int socket, const ConnectionTerms& terms);

}  // namespace app::service
