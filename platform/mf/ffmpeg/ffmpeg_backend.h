/*
 * The FFmpeg openers behind the backend's create_source_reader and create_sink_writer; the sink
 * writer takes no attributes.
 */
#pragma once
#include <memory>
#include <string>

#include "platform/mf/mf.h"

namespace ori::mf::ffmpeg {

// `attributes` may ask for MF_LOW_LATENCY.
Hresult open_source_reader(const std::string& path_utf8, const Attributes* attributes,
                           std::shared_ptr<SourceReader>* reader);
Hresult open_sink_writer(const std::string& path_utf8, std::shared_ptr<SinkWriter>* writer);

}  // namespace ori::mf::ffmpeg
