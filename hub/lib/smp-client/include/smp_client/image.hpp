#pragma once

// The image group's operations: read the image state, upload an image file,
// mark an image for test (and confirm).

#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>

#include "smp_client/error.hpp"
#include "smp_client/nmp_hdr.hpp"
#include "smp_client/transfer.hpp"

namespace smp_client::image {

// (offset reached, file length)
using Progress = std::function<void(std::size_t, std::size_t)>;

Result<ImageStateRsp> list(Transport& transport);

Result<> test(Transport& transport, std::span<const std::uint8_t> hash, std::optional<bool> confirm);

// The file in chunks of the transport's mtu, each retried up to `retries`
// times; the device says where the next chunk starts. A file named "...slot1..."
// goes to image 1, "...slot3..." to image 3 (any case), else to `image_num`.
Result<> upload_image(Transport& transport, const std::string& path, std::uint8_t image_num, std::uint32_t retries,
                      std::uint32_t chunk_timeout_ms, const Progress& progress = {});

// The image number a file goes to, from its name alone.
std::uint8_t image_for(const std::string& path, std::uint8_t image_num);

}  // namespace smp_client::image
