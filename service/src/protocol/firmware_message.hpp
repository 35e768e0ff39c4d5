#pragma once

#include <array>
#include <cstdint>
#include <type_traits>

namespace korva::protocol {

// Message records whose bytes are the wire form: the code bytes (header, then
// up to three subcodes), then the packed payload. No length, checksum or
// terminator: the receiver knows each size from the codes.

#pragma pack(push, 1)

template <std::uint8_t... Codes>
struct outgoing_firmware_message_without_payload {
    static_assert(sizeof...(Codes) >= 1 && sizeof...(Codes) <= 4);
    static constexpr std::array<std::uint8_t, sizeof...(Codes)> k_codes{Codes...};

    std::array<std::uint8_t, sizeof...(Codes)> codes = k_codes;
};

namespace detail {
template <class Payload, std::uint8_t... Codes>
struct message_with_payload : outgoing_firmware_message_without_payload<Codes...> {
    static_assert(std::is_trivially_copyable_v<Payload>);
    using payload_type = Payload;

    Payload payload{};  // zero until a request stores one
};
}  // namespace detail

// The same payload under other codes is another message type.
template <class Payload, std::uint8_t... Codes>
struct outgoing_firmware_message_with_payload : detail::message_with_payload<Payload, Codes...> {};

template <class Payload, std::uint8_t... Codes>
struct incoming_firmware_message_with_payload : detail::message_with_payload<Payload, Codes...> {};

#pragma pack(pop)

}  // namespace korva::protocol
