#include "demos/cube_sim.hpp"

#include <algorithm>
#include <cmath>
#include <mutex>

#include <png.h>

#include "framework/log.hpp"
#include "service/json_record.hpp"

namespace device_manager::json {

template <>
struct CustomRead<std::array<double, 3>> : std::true_type {
    template <class Src>
    static bool read(const Src& s, std::array<double, 3>& out, Ctx& ctx) {
        if (s.kind() != Kind::Array) return ctx.wrong(s, "an array of length 3");
        std::size_t n = 0;
        bool good = s.elements([&](const Src& e) {
            if (n < 3 && !read_number(e, out[n], ctx)) return false;
            ++n;
            return true;
        });
        if (good && n != 3) good = ctx.fail("invalid length " + std::to_string(n) + ", expected an array of length 3");
        return good;
    }
};

template <>
struct Record<demos::cube_sim::CubeParams> {
    using R = demos::cube_sim::CubeParams;
    static constexpr const char* name = "CubeParams";
    static constexpr const char* expecting = "struct CubeParams";
    static constexpr bool absent_as_null = true;
    static constexpr auto fields = std::make_tuple(
        Field<R, double>{"stiffness", &R::stiffness, Presence::Required},
        Field<R, double>{"inertia", &R::inertia, Presence::Required},
        Field<R, double>{"friction", &R::friction, Presence::Required},
        Field<R, bool>{"hapticsDisabled", &R::haptics_disabled, Presence::Required},
        Field<R, std::array<double, 3>>{"targetPosition", &R::target_position, Presence::Required},
        Field<R, double>{"frictionMinMult", &R::friction_min_mult, Presence::Required},
        Field<R, double>{"frictionMaxMult", &R::friction_max_mult, Presence::Required},
        Field<R, double>{"mortarDepth", &R::mortar_depth, Presence::Required},
        Field<R, double>{"slopeBias", &R::slope_bias, Presence::Required});
};

}  // namespace device_manager::json

// The embedded picture, generated at build time.
extern "C" const unsigned char korva_cube_normal_map_png[];
extern "C" const unsigned long korva_cube_normal_map_png_size;

namespace device_manager::demos::cube_sim {

Expected<CubeParams> read_cube_params(const device_manager::ordered_json& v) { return json::read_value_as<CubeParams>(v); }
Expected<CubeParams> read_cube_params_text(std::string_view text) { return json::read_text_as<CubeParams>(text); }
Expected<CubeParams> json_arg(const device_manager::ordered_json& v, std::type_identity<CubeParams>) { return read_cube_params(v); }

namespace {

void warn(const std::string& message) {
    framework::log_write(framework::LogLevel::Warn, "device_manager::demos::cube_sim", message);
}

// The colour type as the decoder names it.
const char* color_type_name(png_uint_32 format) {
    if (format & PNG_FORMAT_FLAG_COLORMAP) return "Indexed";
    if (format & PNG_FORMAT_FLAG_COLOR) return format & PNG_FORMAT_FLAG_ALPHA ? "Rgba" : "Rgb";
    return format & PNG_FORMAT_FLAG_ALPHA ? "GrayscaleAlpha" : "Grayscale";
}

struct ImageGuard {
    png_image image{};
    ImageGuard() { image.version = PNG_IMAGE_VERSION; }
    ~ImageGuard() { png_image_free(&image); }
};

double texel_edginess(const TextureMap& map, std::uint32_t x, std::uint32_t y, double c1, double c2) {
    const std::size_t at = (static_cast<std::size_t>(x) + static_cast<std::size_t>(map.width) * y) * 3;
    const double r = 2.0 * map.texels[at] / 255.0 - 1.0;
    const double g = 2.0 * map.texels[at + 1] / 255.0 - 1.0;
    return std::sqrt((r * c1) * (r * c1) + (g * c2) * (g * c2));
}

double wrap_unit(double s) {
    s = std::fmod(s, 1.0);
    return s < 0 ? s + 1.0 : s;
}

std::uint32_t wrap_index(double i, std::uint32_t n) {
    const double m = std::fmod(i, static_cast<double>(n));
    return static_cast<std::uint32_t>(m < 0 ? m + n : m) % n;
}


double slope_factor(double bias) { return std::max(0.0, bias); }

}  // namespace

std::pair<double, double> face_coordinates(Vec3 p, int axis) noexcept {
    switch (axis) {
    case 0: return {p.y, p.z};
    case 1: return {p.x, p.z};
    default: return {p.x, p.y};
    }
}

Vec3 face_point(int axis, double along, double u, double v) noexcept {
    switch (axis) {
    case 0: return {along, u, v};
    case 1: return {u, along, v};
    default: return {u, v, along};
    }
}

TextureMap decode_normal_map(std::span<const std::uint8_t> png) {
    ImageGuard g;
    if (!png_image_begin_read_from_memory(&g.image, png.data(), png.size())) {
        warn(std::string("[cube] Normal map header read failed: ") + g.image.message);
        return {};
    }
    const png_uint_32 file_format = g.image.format;
    const bool colour = (file_format & PNG_FORMAT_FLAG_COLOR) && !(file_format & PNG_FORMAT_FLAG_COLORMAP);
    const bool alpha = file_format & PNG_FORMAT_FLAG_ALPHA;
    // The file's own layout is read, so a grey or palette image is known as such.
    g.image.format = colour ? (alpha ? PNG_FORMAT_RGBA : PNG_FORMAT_RGB) : file_format & ~PNG_FORMAT_FLAG_LINEAR;
    std::vector<std::uint8_t> pixels(PNG_IMAGE_SIZE(g.image));
    // A palette image needs room for its colour map.
    std::vector<std::uint8_t> colormap(PNG_IMAGE_COLORMAP_SIZE(g.image));
    if (!png_image_finish_read(&g.image, nullptr, pixels.data(), 0, colormap.empty() ? nullptr : colormap.data())) {
        warn(std::string("[cube] Normal map decode failed: ") + g.image.message);
        return {};
    }
    if (!colour) {
        warn(std::string("[cube] Unsupported normal map color type: ") + color_type_name(file_format));
        return {};
    }
    TextureMap map;
    map.width = g.image.width;
    map.height = g.image.height;
    if (!alpha) {
        map.texels = std::move(pixels);
        return map;
    }
    const std::size_t n = static_cast<std::size_t>(map.width) * map.height;
    map.texels.resize(n * 3);
    for (std::size_t i = 0; i < n; ++i)
        std::copy_n(pixels.begin() + static_cast<std::ptrdiff_t>(i * 4), 3,
                    map.texels.begin() + static_cast<std::ptrdiff_t>(i * 3));
    return map;
}

const TextureMap& LazyNormalMap::get() const {
    static std::once_flag once;
    static TextureMap* map = nullptr;
    std::call_once(once, [] {
        map = new TextureMap(decode_normal_map(
            {korva_cube_normal_map_png, static_cast<std::size_t>(korva_cube_normal_map_png_size)}));
    });
    return *map;
}

double sample_edginess(const TextureMap& map, Vec3 point, int axis, double half_size, double c1, double c2) {
    const auto [u, v] = face_coordinates(point, axis);
    const double s = wrap_unit(u / (2 * half_size) + 0.5);
    const double t = wrap_unit(v / (2 * half_size) + 0.5);
    // A point with no place on the face (a NaN cursor) reads as smooth.
    if (!std::isfinite(s) || !std::isfinite(t)) return 0;
    if (map.width == 0 || map.height == 0 || map.texels.size() < std::size_t{map.width} * map.height * 3) return 0;
    const double x = s * map.width - 0.5, y = t * map.height - 0.5;
    const double x0 = std::floor(x), y0 = std::floor(y);
    const double fx = x - x0, fy = y - y0;
    const std::uint32_t cx0 = wrap_index(x0, map.width), cx1 = (cx0 + 1) % map.width;
    const std::uint32_t ry0 = wrap_index(y0, map.height), ry1 = (ry0 + 1) % map.height;
    const double row0 = texel_edginess(map, cx0, ry0, c1, c2) * (1 - fx) + texel_edginess(map, cx1, ry0, c1, c2) * fx;
    const double row1 = texel_edginess(map, cx0, ry1, c1, c2) * (1 - fx) + texel_edginess(map, cx1, ry1, c1, c2) * fx;
    return std::clamp(row0 * (1 - fy) + row1 * fy, 0.0, 1.0);
}

double sample_edginess(Vec3 point, int axis, double half_size, double c1, double c2) {
    return sample_edginess(NORMAL_MAP.get(), point, axis, half_size, c1, c2);
}

Contact collide(CubeSim& sim, Vec3 cursor, const CubeParams& params, double radius) {
    const double k = params.stiffness, h = sim.half_size, r = radius;
    const double m = params.haptics_disabled ? 0.0 : params.mortar_depth;
    const double c1 = slope_factor(1 + params.slope_bias), c2 = slope_factor(1 - params.slope_bias);
    const Vec3 l = rotate(conjugate(sim.orientation), cursor);

    if (sim.contact) {
        const Face f = *sim.contact;
        const double e0 = sample_edginess(sim.proxy, f.axis, h, c1, c2);
        if ((r + h) - m * e0 < f.sign * at(l, f.axis)) sim.contact.reset();
    }
    bool fresh = false;
    if (!sim.contact) {
        const Vec3 c{std::clamp(l.x, -h, h), std::clamp(l.y, -h, h), std::clamp(l.z, -h, h)};
        const Vec3 d = l - c;
        const double dist = length(d);
        if (!(dist < r)) return {{0, 0, 0}, cursor};
        int axis = 0;
        double from = 0;
        if (dist <= 1e-9) {
            const double px = h - std::abs(l.x), py = h - std::abs(l.y), pz = h - std::abs(l.z);
            if (py < px || pz < px) axis = pz < py ? 2 : 1;
            from = at(l, axis);
        } else {
            const Vec3 n = d / dist;
            const double ax = std::abs(n.x), ay = std::abs(n.y), az = std::abs(n.z);
            if (ay > ax || az > ax) axis = ay < az ? 2 : 1;
            from = at(n, axis);
        }
        sim.contact = Face{axis, std::signbit(from) ? -1.0 : 1.0};
        fresh = true;
    }

    const Face f = *sim.contact;
    const double e = sample_edginess(l, f.axis, h, c1, c2);
    const double depth = (r + h) - m * e;
    Vec3 target{std::clamp(l.x, -h, h), std::clamp(l.y, -h, h), std::clamp(l.z, -h, h)};
    at(target, f.axis) = f.sign * depth;

    if (fresh) {
        sim.proxy = target;
    } else {
        const double penetration = std::max(0.0, depth - f.sign * at(l, f.axis));
        const double normal_force = k * penetration;
        const double e2 = sample_edginess(sim.proxy, f.axis, h, c1, c2);
        const double mu =
            params.friction * (params.friction_min_mult + (params.friction_max_mult - params.friction_min_mult) * e2);
        const double limit = mu * normal_force;
        const Vec3 q = sim.proxy - target;
        const double gap = length(q);
        if (k * gap > limit) sim.proxy = gap > 1e-9 ? target + q * ((limit / k) / gap) : target;
    }

    const Vec3 force = (sim.proxy - l) * k;
    Vec3 display{std::clamp(sim.proxy.x, -h, h), std::clamp(sim.proxy.y, -h, h), std::clamp(sim.proxy.z, -h, h)};
    at(display, f.axis) = f.sign * (r + h);
    return {rotate(sim.orientation, force), rotate(sim.orientation, display)};
}

void step(CubeSim& sim, Vec3 contact_point, Vec3 force, const CubeParams& params, double dt) {
    if (dot(contact_point, contact_point) > 0)
        sim.angular_velocity += cross(force, contact_point) * (dt / params.inertia);
    const double speed = length(sim.angular_velocity);
    if (speed > 10) sim.angular_velocity = sim.angular_velocity * (10 / speed);
    sim.angular_velocity = sim.angular_velocity * std::max(0.0, 1 - 0.1 * dt);
    if (sim.contact) {
        Vec3 local{};
        at(local, sim.contact->axis) = sim.contact->sign;
        Vec3 n = rotate(sim.orientation, local);
        n = n / length(n);
        sim.angular_velocity += n * (dot(sim.angular_velocity, n) * (std::max(0.0, 1 - 0.5 * dt) - 1));
    }
    const double w = length(sim.angular_velocity);
    if (w > 1e-6) {
        const Vec3 axis = sim.angular_velocity / w * std::sin(w * dt / 2);
        Quat q = Quat{axis.x, axis.y, axis.z, std::cos(w * dt / 2)} * sim.orientation;
        const double norm = std::sqrt(q.x * q.x + q.y * q.y + q.z * q.z + q.w * q.w);
        sim.orientation = {q.x / norm, q.y / norm, q.z / norm, q.w / norm};
    }
}

}  // namespace device_manager::demos::cube_sim
