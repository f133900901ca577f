#include "platform/media/gstreamer/FailureText.hpp"

namespace ltv::media::gstreamer {

namespace {

// The HTTP source's debug text ends in "<reason> (<status>), URL: <url>, Redirect to: <url>":
// the reason is what it says about the cause.
std::string reasonOf(const std::string& debug, guint status) {
  const std::string marker = " (" + std::to_string(status) + "), URL: ";
  const auto end = debug.rfind(marker);
  if (end == std::string::npos) return "";
  const auto lineStart = debug.rfind('\n', end);
  return debug.substr(lineStart == std::string::npos ? 0 : lineStart + 1,
                      end - (lineStart == std::string::npos ? 0 : lineStart + 1));
}

std::string withoutFinalStop(std::string text) {
  if (!text.empty() && text.back() == '.') text.pop_back();
  return text;
}

}  // namespace

std::string describeStall(Stall stall, std::chrono::milliseconds limit) {
  gchar* seconds = g_strdup_printf("%g", double(limit.count()) / 1000);
  const std::string during = std::string(seconds) + (limit == std::chrono::seconds(1) ? " second" : " seconds");
  g_free(seconds);
  return stall == Stall::noData ? "The stream stalled: no data came for " + during
                                : "The stream stalled: its data came too slowly to play for " + during;
}

std::string describeFailure(GstMessage* error, SourceTrouble trouble) {
  if (trouble == SourceTrouble::closedEarly)
    return "The server closed the connection before the end of the stream, also when asked for the rest";
  GError* gerror = nullptr;
  gchar* debugText = nullptr;
  gst_message_parse_error(error, &gerror, &debugText);
  const std::string message = gerror && gerror->message ? gerror->message : "The item cannot be played.";
  const std::string debug = debugText ? debugText : "";
  // Data that claims a type it is not (text served as audio/mpeg) finds no decoder: that is
  // told as a missing plug-in.
  const bool notAudio =
      gerror && ((gerror->domain == GST_STREAM_ERROR &&
                  (gerror->code == GST_STREAM_ERROR_TYPE_NOT_FOUND || gerror->code == GST_STREAM_ERROR_WRONG_TYPE ||
                   gerror->code == GST_STREAM_ERROR_CODEC_NOT_FOUND || gerror->code == GST_STREAM_ERROR_DEMUX)) ||
                 (gerror->domain == GST_CORE_ERROR && gerror->code == GST_CORE_ERROR_MISSING_PLUGIN));
  g_clear_error(&gerror);
  g_free(debugText);
  if (notAudio) return "Not audio: " + message;

  guint status = 0;
  const GstStructure* details = nullptr;
  gst_message_parse_error_details(error, &details);
  if (!details || !gst_structure_get_uint(details, "http-status-code", &status)) return message;
  const std::string reason = reasonOf(debug, status);
  // Below 100 the HTTP library tells what went wrong on the way (a refused connection, a name
  // that does not resolve).
  if (status < 100) return reason.empty() ? message : withoutFinalStop(message) + ": " + reason;
  return "HTTP status " + std::to_string(status) + (reason.empty() ? "" : " " + reason);
}

}  // namespace ltv::media::gstreamer
