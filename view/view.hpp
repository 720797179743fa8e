#pragma once
// The presentation side of the main module: composing a frame from a world,
// and the key handler.
#include <string_view>
#include <vector>

#include "game/random.hpp"
#include "game/records.hpp"
#include "platform/imagekit/image.hpp"

namespace gapbird::main {

// Made once when the module starts and shared by every frame.
extern const imagekit::image initial_scene;  // white 640 x 960, black border
extern const imagekit::image ground;         // 640 x 160, brown
extern const imagekit::image bird;           // 81 x 57, yellow
extern const Point ground_posn;              // (320, 880)
extern const imagekit::font text_family;     // "Gill Sans", swiss, normal, bold

// The 640 x 960 picture of a world, lowest layer first: the blank scene, the
// visible pick-ups, the pipes, the row of active pick-ups, the score, the
// ground and the bird.
imagekit::image draw_frame(const struct_state& state);

// The pipe pair drawn on the scene: the lower pipe, then the upper one.
imagekit::image draw_pipe(const struct_pipe& pipe, const imagekit::image& scene);
imagekit::image place_pipes(const std::vector<struct_pipe>& pipes, const imagekit::image& scene);
// Icons centred on their positions; earlier ones on top.
imagekit::image place_visible_abilities(const std::vector<struct_ability>& list,
                                        const imagekit::image& scene);
// Icons at three quarters of their size in a row from (590, 80) leftwards,
// one every 50 pixels, oldest first.
imagekit::image place_active_abilities(const std::vector<struct_ability>& list,
                                       const imagekit::image& scene);
// The score rounded half to even, as text: "0" for a new world, "2.0" after
// 15 ticks; size 24, indigo, text_family.
imagekit::image score_to_image(const Number& score);

// A key press: " " flaps, "s" starts a new world (one draw of the uniform
// source), any other key changes nothing.
struct_state change(const struct_state& state, std::string_view key);
struct_state change(const struct_state& state, std::string_view key, random::sources& from);
// The same change made in `world`.
void change_in_place(struct_state& world, std::string_view key, random::sources& from);

}  // namespace gapbird::main
