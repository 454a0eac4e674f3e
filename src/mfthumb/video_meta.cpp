/*
 * Turns a VideoMeta into one line of JSON, with keys in field order and kfRisk only when present.
 * Invalid UTF-8 in the note is replaced rather than thrown on.
 */
#include "src/mfthumb/video_meta.h"

#include <nlohmann/json.hpp>

namespace ori {

namespace {
// The one 64-bit member, as a plain decimal integer.
void serialize_duration_ms(nlohmann::ordered_json& out, std::uint64_t value) { out["durationMs"] = value; }
}  // namespace

std::string serialize_video_meta(const VideoMeta& meta) {
    nlohmann::ordered_json out;
    out["width"] = meta.width;
    out["height"] = meta.height;
    out["fpsNum"] = meta.fpsNum;
    out["fpsDen"] = meta.fpsDen;
    serialize_duration_ms(out, meta.durationMs);
    if (meta.kfRisk) out["kfRisk"] = *meta.kfRisk;
    return out.dump(-1, ' ', false, nlohmann::ordered_json::error_handler_t::replace);
}

}  // namespace ori
