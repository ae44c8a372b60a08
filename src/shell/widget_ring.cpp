#include "shell/widget_ring.h"

#include <cmath>

#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

constexpr size_t kMaxFrames = 64;

// A finite number within [lo, hi]; none otherwise.
std::optional<double> number_in(const nlohmann::json& value, double lo, double hi) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) return std::nullopt;
  return v;
}

// The member `key` of `object`, a finite number within [lo, hi]; none otherwise.
std::optional<double> member_in(const nlohmann::json& object, const char* key, double lo, double hi) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return number_in(*it, lo, hi);
}

}  // namespace

Result<std::optional<WidgetRing>> read_widget_ring(const std::string& json) {
  const nlohmann::json m = nlohmann::json::parse(json, nullptr, false);
  if (m.is_null()) return std::optional<WidgetRing>{};
  if (!m.is_object()) return fail("the ring is neither null nor an object");
  WidgetRing ring;
  struct Field {
    const char* key;
    double lo, hi;
    double* out;
  };
  const Field fields[] = {{"cx", -10000, 10000, &ring.cx},     {"cy", -10000, 10000, &ring.cy},
                          {"radius", 0.5, 1000, &ring.radius}, {"width", 0.1, 1000, &ring.width},
                          {"period", 100, 600000, &ring.period_ms}};
  for (const Field& f : fields) {
    const auto v = member_in(m, f.key, f.lo, f.hi);
    if (!v) return fail(std::string("the ring's ") + f.key + " is missing or out of range");
    *f.out = *v;
  }
  if (ring.width > ring.radius) return fail("the ring's width is larger than its radius");

  const auto color = m.find("color");
  if (color == m.end() || !color->is_array() || color->size() != 4) return fail("the ring's color is not [r, g, b, a]");
  double* channels[] = {&ring.red, &ring.green, &ring.blue, &ring.alpha};
  for (size_t i = 0; i < 4; ++i) {
    const auto v = number_in((*color)[i], 0, i < 3 ? 255 : 1);
    if (!v) return fail("the ring's color is out of range");
    *channels[i] = *v;
  }

  const auto frames = m.find("frames");
  if (frames == m.end() || !frames->is_array() || frames->empty() || frames->size() > kMaxFrames)
    return fail("the ring has no frames, or too many");
  for (const nlohmann::json& f : *frames) {
    if (!f.is_object()) return fail("a frame of the ring is not an object");
    RingFrame frame;
    const auto at = member_in(f, "at", 0, ring.period_ms), scale = member_in(f, "scale", 0, 10),
               opacity = member_in(f, "opacity", 0, 1);
    if (!at || !scale || !opacity) return fail("a frame of the ring is missing a field or out of range");
    frame.at_ms = at.value();
    frame.scale = scale.value();
    frame.opacity = opacity.value();
    const bool in_order =
        ring.frames.empty() ? frame.at_ms == 0 : frame.at_ms > ring.frames.back().at_ms && frame.at_ms < ring.period_ms;
    if (!in_order) return fail("the ring's frames don't start at 0 and rise inside the period");
    ring.frames.push_back(frame);
  }
  return std::optional<WidgetRing>{std::move(ring)};
}

size_t ring_frame_at(const WidgetRing& ring, double phase_ms) {
  size_t i = 0;
  while (i + 1 < ring.frames.size() && ring.frames[i + 1].at_ms <= phase_ms) ++i;
  return i;
}

double ring_wait_ms(const WidgetRing& ring, double phase_ms) {
  const size_t i = ring_frame_at(ring, phase_ms);
  const double next = i + 1 < ring.frames.size() ? ring.frames[i + 1].at_ms : ring.period_ms;
  return std::max(0.0, next - phase_ms);
}

}  // namespace vantrel
