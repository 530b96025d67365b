/*
 * Answers kvzframe requests. serve_frame_request splits the URL into a path and a raw query, then
 * takes the session id and the second segment from the path. It hands off to serve_point_cloud
 * when that segment is "pointcloud" and to serve_stream when it is a numeric stream id. Both
 * handlers read the decoded query only after check_frame_url passes, then call one LiveFrameOps
 * method and turn its result into a FrameResponse: 200 with the payload, 400 for unreadable render
 * options, 404 for a bad path and 410 for the rest, with a JSON CommandError body where one
 * exists.
 */
#include "app/shell/frame_request.h"

#include <fmt/format.h>

#include "app/shell/command_error.h"
#include "app/shell/depth_render_counts.h"
#include "app/shell/record_text.h"

namespace shell {
namespace {

Bytes text_body(std::string_view text) { return Bytes(text.begin(), text.end()); }

FrameResponse plain(int status, std::string_view text) { return FrameResponse{status, {}, text_body(text)}; }

std::vector<std::pair<std::string, std::string>> binary_headers() {
  return {{"Access-Control-Allow-Origin", "*"},
          {"Cache-Control", "no-store"},
          {"Content-Type", "application/octet-stream"}};
}

FrameResponse binary(Bytes payload) { return FrameResponse{200, binary_headers(), std::move(payload)}; }

// Failures that carry a CommandError answer 410 with the error's JSON bytes, under the same CORS,
// no-store and octet-stream headers as a 200 payload.
FrameResponse refused(const CommandError& error) {
  return FrameResponse{410, binary_headers(), command_error_json_bytes(error)};
}

CommandError point_cloud_request_error(std::string_view raw) {
  return command_error("POINT_CLOUD_PROCESS_FAILED", ErrorSubsystem::point_cloud, raw);
}

// Gives the value 0–15 of one hex digit in either case, or -1, which form_decode uses to leave a
// malformed escape as written.
int hex_digit(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

std::string form_decode(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  // Only a '%' followed by two hex digits decodes, and i then skips both digits: "a%41+b" gives
  // "aA b", while "%4" or "%zz" is copied byte for byte.
  for (std::size_t i = 0; i < text.size(); ++i) {
    const char c = text[i];
    if (c == '+') {
      out.push_back(' ');
    } else if (c == '%' && i + 2 < text.size() && hex_digit(text[i + 1]) >= 0 && hex_digit(text[i + 2]) >= 0) {
      out.push_back(static_cast<char>(hex_digit(text[i + 1]) * 16 + hex_digit(text[i + 2])));
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  // The decoded bytes pass through record_text before they become a map key or value.
  return record_text(std::move(out));
}

FrameResponse serve_stream(LiveFrameOps& live, std::string_view url, const FrameUrl& parts,
                           std::string_view session_id, std::uint32_t stream_id) {
  // The token is taken from the undecoded query and is read even when the URL check fails, so a
  // plain frame request still carries it.
  const std::string token = parts.raw_query ? raw_token(*parts.raw_query) : std::string();
  std::optional<std::map<std::string, std::string>> query;
  if (check_frame_url(url)) query = form_query_map(parts.raw_query.value_or(""));
  // A depth render needs a URL that passes check_frame_url and both the options and palette keys;
  // anything else, a failed check included, falls back to the latest JPEG frame instead of an
  // error.
  const bool render = query && query->contains("options") && query->contains("palette");
  if (!render) {
    auto frame = live.copy_latest_stream_frame(session_id, stream_id, token);
    // Every error of the frame copy collapses into one 410 with a plain text body.
    if (!frame) return plain(410, "frame replaced");
    return FrameResponse{200, {{"Content-Type", "image/jpeg"}, {"Cache-Control", "no-store"}}, std::move(*frame)};
  }
  auto payload = live.render_depth_rgba(session_id, stream_id, token, query->at("options"), query->at("palette"));
  if (payload) {
    count_scheme_depth_render();
    return binary(std::move(*payload));
  }
  // RenderOptionsInvalid answers 400; any other failure is the LiveSessionError alternative and
  // answers 410 with its CommandError.
  if (std::holds_alternative<RenderOptionsInvalid>(payload.error())) return plain(400, "invalid render options");
  return refused(live_session_command_error(std::get<LiveSessionError>(payload.error())));
}

FrameResponse serve_point_cloud(LiveFrameOps& live, std::string_view url, const FrameUrl& parts,
                                std::string_view session_id) {
  // Unlike the stream path, a URL that fails the check is refused here with the parse reason.
  if (auto full = check_frame_url(url); !full) return refused(url_parse_command_error(full.error()));
  const auto query = form_query_map(parts.raw_query.value_or(""));
  const auto frame = query.find("frame");
  if (frame == query.end()) return refused(point_cloud_request_error("missing point-cloud frame"));
  // decimation, minimum and maximum are all required and are filled in that order; the first one
  // that is missing or not a u32 refuses the whole request, e.g. minimum=-5 fails parse_u32_text.
  std::uint32_t numbers[3];
  const char* keys[3] = {"decimation", "minimum", "maximum"};
  for (int i = 0; i < 3; ++i) {
    const auto found = query.find(keys[i]);
    const auto value = found == query.end() ? std::nullopt : parse_u32_text(found->second);
    if (!value) return refused(point_cloud_request_error("invalid point-cloud request"));
    numbers[i] = *value;
  }
  auto payload = live.live_point_cloud(session_id, frame->second, numbers[0], numbers[1], numbers[2]);
  if (!payload) return refused(live_session_command_error(payload.error()));
  return binary(std::move(*payload));
}

}  // namespace

std::expected<void, std::string> check_frame_url(std::string_view url) {
  for (const char c : url) {
    const auto byte = static_cast<unsigned char>(c);
    if (byte <= 0x20 || byte == 0x7F) return std::unexpected(std::string("invalid URL character"));
  }
  const auto scheme_end = url.find("://");
  if (scheme_end == std::string_view::npos || scheme_end == 0) {
    return std::unexpected(std::string("relative URL without a base"));
  }
  return {};
}

FrameUrl split_frame_url(std::string_view url) {
  std::string_view rest = url;
  if (const auto scheme_end = url.find("://"); scheme_end != std::string_view::npos) {
    rest = url.substr(scheme_end + 3);
    const auto authority_end = rest.find_first_of("/?#");
    // With no "/", "?" or "#" after the authority nothing follows it, so both the path and the
    // query are empty.
    rest = authority_end == std::string_view::npos ? std::string_view() : rest.substr(authority_end);
  }
  if (const auto fragment = rest.find('#'); fragment != std::string_view::npos) rest = rest.substr(0, fragment);
  std::optional<std::string> raw_query;
  if (const auto question = rest.find('?'); question != std::string_view::npos) {
    raw_query = std::string(rest.substr(question + 1));
    rest = rest.substr(0, question);
  }
  return FrameUrl{std::string(rest), std::move(raw_query)};
}

// Example: "a=1&&b&a=2" skips the empty pair and yields a="2" and b=""; decoding happens after
// splitting, so an escaped "&" or "=" never splits a pair.
std::map<std::string, std::string> form_query_map(std::string_view raw_query) {
  std::map<std::string, std::string> out;
  while (!raw_query.empty()) {
    const auto amp = raw_query.find('&');
    const std::string_view pair = raw_query.substr(0, amp);
    raw_query = amp == std::string_view::npos ? std::string_view() : raw_query.substr(amp + 1);
    if (pair.empty()) continue;
    const auto eq = pair.find('=');
    const std::string_view key = pair.substr(0, eq);
    const std::string_view value = eq == std::string_view::npos ? std::string_view() : pair.substr(eq + 1);
    out[form_decode(key)] = form_decode(value);
  }
  return out;
}

std::string raw_token(std::string_view raw_query) {
  while (true) {
    const auto amp = raw_query.find('&');
    const std::string_view piece = raw_query.substr(0, amp);
    const auto eq = piece.find('=');
    // Pieces without "=" are passed over, and the key is compared as raw text, so "%74=1" does not
    // match; "x=1&t=a%20b" returns "a%20b" as written.
    if (eq != std::string_view::npos && piece.substr(0, eq) == "t") return std::string(piece.substr(eq + 1));
    if (amp == std::string_view::npos) return {};
    raw_query = raw_query.substr(amp + 1);
  }
}

std::optional<std::uint32_t> parse_u32_text(std::string_view text) {
  if (!text.empty() && text.front() == '+') text.remove_prefix(1);
  if (text.empty()) return std::nullopt;
  std::uint64_t value = 0;
  for (const char c : text) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<std::uint64_t>(c - '0');
    // The check after every digit keeps the value within 64 bits, because it never exceeds
    // 0xFFFFFFFF before the next multiply: "4294967295" parses, "4294967296" fails, and "+" alone
    // or "-1" fails.
    if (value > 0xFFFF'FFFFull) return std::nullopt;
  }
  return static_cast<std::uint32_t>(value);
}

// Leading slashes are dropped, the first segment is the session id and only the second segment
// counts: "/s1/3/extra" serves stream 3 of "s1", "/s1" answers 404 "bad path", and "/s1//3" has an
// empty second segment and answers 404 "bad stream".
FrameResponse serve_frame_request(LiveFrameOps& live, std::string_view url) {
  const FrameUrl parts = split_frame_url(url);
  std::string_view path = parts.path;
  while (!path.empty() && path.front() == '/') path.remove_prefix(1);
  const auto first = path.find('/');
  if (first == std::string_view::npos) return plain(404, "bad path");
  const std::string_view session_id = path.substr(0, first);
  std::string_view second = path.substr(first + 1);
  second = second.substr(0, second.find('/'));
  // The literal "pointcloud" is tested first, so it never reaches the numeric stream parse.
  if (second == "pointcloud") return serve_point_cloud(live, url, parts, session_id);
  const auto stream_id = parse_u32_text(second);
  if (!stream_id) return plain(404, "bad stream");
  return serve_stream(live, url, parts, session_id, *stream_id);
}

}  // namespace shell
