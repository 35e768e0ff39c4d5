// Any bytes through the generic decoder and the record readers: an accepted
// item encodes and decodes back to itself, and an accepted image state or
// upload request encodes and decodes back to the same record.
#include <cstdlib>

#include "smp_client/cbor.hpp"
#include "smp_client/nmp_hdr.hpp"

extern "C" int LLVMFuzzerTestOneInput(const unsigned char* data, std::size_t size) {
    namespace smp = smp_client;
    const std::span<const std::uint8_t> in(data, size);
    if (auto v = smp::cbor::decode(in)) {
        auto again = smp::cbor::decode(smp::cbor::encode(*v));
        // NaN is never equal to itself: compare through the encoding.
        if (!again || smp::cbor::encode(*again) != smp::cbor::encode(*v)) std::abort();
        (void)smp::cbor::to_json(*v);
    }
    if (auto rsp = smp::decode_image_state_rsp(in)) {
        auto back = smp::decode_image_state_rsp(smp::encode(*rsp));
        if (!back || *back != *rsp) std::abort();
    }
    if (auto req = smp::decode_image_upload_req(in)) {
        auto back = smp::decode_image_upload_req(smp::encode(*req));
        if (!back || *back != *req) std::abort();
    }
    return 0;
}
