#include "core/setting_codec_json.hpp"

namespace korva::core {

#define KORVA_SETTING_CODEC_INSTANTIATE(T) template struct setting_codec<T>;
KORVA_SETTING_CODEC_PREBUILT(KORVA_SETTING_CODEC_INSTANTIATE)
#undef KORVA_SETTING_CODEC_INSTANTIATE

}  // namespace korva::core
