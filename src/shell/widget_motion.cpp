#include "shell/widget_motion.h"

#include <algorithm>
#include <cmath>

#include <nlohmann/json.hpp>

namespace vantrel {
namespace {

constexpr size_t kMaxFrames = 64;
constexpr size_t kMaxName = 16;
constexpr double kMaxPixels = 10000;

// A finite number within [lo, hi]; none otherwise.
std::optional<double> number_of(const nlohmann::json& value, double lo, double hi) {
  if (!value.is_number()) return std::nullopt;
  const double v = value.get<double>();
  if (!std::isfinite(v) || v < lo || v > hi) return std::nullopt;
  return v;
}

// The member `key` of `object`, as number_of.
std::optional<double> number_in(const nlohmann::json& object, const char* key, double lo, double hi) {
  const auto it = object.find(key);
  if (it == object.end()) return std::nullopt;
  return number_of(*it, lo, hi);
}

struct Field {
  const char* key;
  double lo, hi;
  double* out;
};

Status read_fields(const nlohmann::json& object, std::initializer_list<Field> fields, const std::string& what) {
  for (const Field& f : fields) {
    const auto v = number_in(object, f.key, f.lo, f.hi);
    if (!v) return fail(what + "'s " + f.key + " is missing or out of range");
    *f.out = *v;
  }
  return {};
}

bool valid_name(const std::string& name) {
  return !name.empty() && name.size() <= kMaxName &&
         std::all_of(name.begin(), name.end(), [](char c) { return (c >= 'a' && c <= 'z') || c == '-'; });
}

Result<WidgetMotion> read_motion(const nlohmann::json& m) {
  if (!m.is_object()) return fail("the motion is neither null nor an object");
  WidgetMotion motion;
  const auto shape = m.find("shape");
  if (shape == m.end() || !shape->is_string()) return fail("the motion has no shape");
  if (*shape == "ring") {
    motion.shape = MotionShape::ring;
    if (Status s = read_fields(m, {{"cx", -kMaxPixels, kMaxPixels, &motion.cx}, {"cy", -kMaxPixels, kMaxPixels, &motion.cy}},
                               "the ring");
        !s)
      return fail(s.error());
  } else if (*shape == "bar") {
    motion.shape = MotionShape::bar;
    if (Status s = read_fields(m,
                               {{"left", -kMaxPixels, kMaxPixels, &motion.left},
                                {"bottom", -kMaxPixels, kMaxPixels, &motion.bottom},
                                {"width", 0.1, 1000, &motion.bar_width},
                                {"corner", 0, 500, &motion.corner}},
                               "the bar");
        !s)
      return fail(s.error());
  } else {
    return fail("the motion's shape is neither ring nor bar");
  }
  if (Status s = read_fields(m, {{"period", 100, 600000, &motion.period_ms}}, "the motion"); !s) return fail(s.error());
  if (m.contains("phase")) {
    const auto phase = number_in(m, "phase", 0, motion.period_ms);
    if (!phase || *phase >= motion.period_ms) return fail("the motion's phase is outside its period");
    motion.phase_ms = *phase;
  }

  const auto color = m.find("color");
  if (color == m.end() || !color->is_array() || color->size() != 4)
    return fail("the motion's color is not [r, g, b, a]");
  double* channels[] = {&motion.red, &motion.green, &motion.blue, &motion.alpha};
  for (size_t i = 0; i < 4; ++i) {
    const auto v = number_of((*color)[i], 0, i < 3 ? 255 : 1);
    if (!v) return fail("the motion's color is out of range");
    *channels[i] = *v;
  }

  const auto frames = m.find("frames");
  if (frames == m.end() || !frames->is_array() || frames->empty() || frames->size() > kMaxFrames)
    return fail("the motion has no frames, or too many");
  for (const nlohmann::json& f : *frames) {
    if (!f.is_object()) return fail("a frame of the motion is not an object");
    MotionFrame frame;
    Status read = motion.shape == MotionShape::ring
                      ? read_fields(f,
                                    {{"at", 0, motion.period_ms, &frame.at_ms},
                                     {"radius", 0, 1000, &frame.radius},
                                     {"width", 0, 1000, &frame.width},
                                     {"opacity", 0, 1, &frame.opacity}},
                                    "a frame")
                      : read_fields(f,
                                    {{"at", 0, motion.period_ms, &frame.at_ms},
                                     {"height", 0, 1000, &frame.height},
                                     {"opacity", 0, 1, &frame.opacity}},
                                    "a frame");
    if (!read) return fail(read.error());
    if (frame.width > frame.radius) return fail("a frame's border is wider than its ring");
    const bool in_order = motion.frames.empty()
                              ? frame.at_ms == 0
                              : frame.at_ms > motion.frames.back().at_ms && frame.at_ms < motion.period_ms;
    if (!in_order) return fail("the motion's frames don't start at 0 and rise inside the period");
    motion.frames.push_back(frame);
  }
  return motion;
}

}  // namespace

Result<MotionMessage> read_motion_message(const std::string& json) {
  const nlohmann::json m = nlohmann::json::parse(json, nullptr, false);
  if (!m.is_object()) return fail("the message is not an object");
  const auto name = m.find("name");
  if (name == m.end() || !name->is_string() || !valid_name(name->get<std::string>()))
    return fail("the motion's name is missing or not a short lower-case word");
  MotionMessage message;
  message.name = name->get<std::string>();
  const auto motion = m.find("motion");
  if (motion == m.end()) return fail("the message has no motion");
  if (motion->is_null()) return message;
  VANTREL_TRY_ASSIGN(message.motion, read_motion(*motion));
  return message;
}

size_t motion_frame_at(const WidgetMotion& motion, double phase_ms) {
  size_t i = 0;
  while (i + 1 < motion.frames.size() && motion.frames[i + 1].at_ms <= phase_ms) ++i;
  return i;
}

double motion_wait_ms(const WidgetMotion& motion, double phase_ms) {
  const size_t i = motion_frame_at(motion, phase_ms);
  const double next = i + 1 < motion.frames.size() ? motion.frames[i + 1].at_ms : motion.period_ms;
  return std::max(0.0, next - phase_ms);
}

MotionBounds motion_bounds(const WidgetMotion& motion) {
  double left = 0, top = 0, right = 0, bottom = 0;
  if (motion.shape == MotionShape::ring) {
    double radius = 0;
    for (const MotionFrame& f : motion.frames) radius = std::max(radius, f.radius);
    left = motion.cx - radius, right = motion.cx + radius, top = motion.cy - radius, bottom = motion.cy + radius;
  } else {
    double height = 0;
    for (const MotionFrame& f : motion.frames) height = std::max(height, f.height);
    left = motion.left, right = motion.left + motion.bar_width, top = motion.bottom - height, bottom = motion.bottom;
  }
  // A pixel more on each side for the edge that anti-aliasing touches.
  const int x = static_cast<int>(std::floor(left)) - 1, y = static_cast<int>(std::floor(top)) - 1;
  return MotionBounds{x, y, static_cast<int>(std::ceil(right)) + 1 - x, static_cast<int>(std::ceil(bottom)) + 1 - y};
}

}  // namespace vantrel
