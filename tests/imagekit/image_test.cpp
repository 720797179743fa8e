#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>
#include <filesystem>

#include "platform/imagekit/font.hpp"
#include "platform/imagekit/render.hpp"
#include "probe.hpp"

using namespace imagekit;
using imagekit::testing::raster;
using imagekit::testing::rgb;

TEST(Colours, TableHasTheGamesValuesAndRefusesUnknownNames) {
  struct Case {
    const char* name;
    colour value;
  };
  const Case cases[] = {{"tomato", {255, 99, 71}},
                        {"mediumseagreen", {60, 179, 113}},
                        {"darkslategray", {47, 79, 79}},
                        {"green", {0, 255, 0}},
                        {"yellow", {255, 255, 0}},
                        {"brown", {132, 60, 36}},
                        {"indigo", {75, 0, 130}},
                        {"white", {255, 255, 255}},
                        {"black", {0, 0, 0}},
                        {"Medium Sea Green", {60, 179, 113}}};
  for (const Case& c : cases) EXPECT_EQ(colour_named(c.name), c.value) << c.name;
  EXPECT_FALSE(find_colour("blurple"));
  EXPECT_THROW(rectangle(1, 1, mode::solid, "blurple"), error);
}

TEST(Images, KnowTheirSizeWithoutRasterising) {
  const image square = rectangle(40, 40, mode::solid, "tomato");
  const image bars =
      polygon({{0, 0}, {25, 0}, {0, 25}, {25, 25}},
              make_pen("darkslategray", 5, pen_style::solid, pen_cap::round, pen_join::round));
  EXPECT_EQ(bars.width(), 25);
  EXPECT_EQ(overlay(bars, square).width(), 40);
  EXPECT_EQ(overlay(bars, rectangle(10, 60, mode::solid, "red")).height(), 60);
  EXPECT_EQ(scale(0.75, square).width(), 30);
  const image scene = empty_scene(640, 960);
  const image far = place_image(square, 5000, -300, scene);
  EXPECT_EQ(far.width(), 640);
  EXPECT_EQ(far.height(), 960);
  const image t =
      text("12.0", 24, "indigo",
           font{"Gill Sans", font_family::swiss, font_style::normal, font_weight::bold, false});
  EXPECT_GT(t.width(), 20);
  EXPECT_GT(t.height(), 20);
  EXPECT_EQ(labelled(square, "x").label(), "x");
  EXPECT_THROW(place_images(std::vector<image>{square}, std::vector<point>{}, scene), error);
  EXPECT_THROW(rectangle(-1, 5, mode::solid, "red"), error);
}

TEST(Images, EqualityIsStructural) {
  const image a =
      overlay(rectangle(10, 10, mode::solid, "red"), rectangle(20, 20, mode::solid, "blue"));
  const image b =
      overlay(rectangle(10, 10, mode::solid, "red"), rectangle(20, 20, mode::solid, "blue"));
  const image c =
      overlay(rectangle(10, 10, mode::solid, "red"), rectangle(20, 20, mode::solid, "navy"));
  EXPECT_EQ(a, b);
  EXPECT_NE(a, c);
  const image kept = make_permanent(a);
  image copy = kept;
  EXPECT_EQ(copy, b);
}

TEST(Render, PlacementsCentreRoundAndClip) {
  const image scene = empty_scene(100, 80);
  // A 10 x 10 square centred at (50, 40) covers 45..54 x 35..44.
  const image red = rectangle(10, 10, mode::solid, "red");
  const image blue = rectangle(30, 30, mode::solid, "blue");
  const raster r(
      place_images(std::vector<image>{red, blue}, std::vector<point>{{50, 40}, {50, 40}}, scene));
  ASSERT_EQ(r.width(), 100);
  ASSERT_EQ(r.height(), 80);
  EXPECT_EQ(r.at(45, 35), (rgb{255, 0, 0}));  // the first of the list lies on top
  EXPECT_EQ(r.at(54, 44), (rgb{255, 0, 0}));
  EXPECT_EQ(r.at(55, 44), (rgb{0, 0, 255}));
  EXPECT_EQ(r.at(30, 30), (rgb{255, 255, 255}));
  EXPECT_EQ(r.at(0, 40), (rgb{0, 0, 0}));  // the scene's border, one pixel wide inside
  EXPECT_EQ(r.at(1, 40), (rgb{255, 255, 255}));
  // A half-pixel centre rounds the top-left corner up: 81 wide at 253 covers 213..293.
  const raster b(
      place_image(rectangle(81, 57, mode::solid, "yellow"), 253, 40, empty_scene(400, 100)));
  EXPECT_EQ(b.at(213, 40), (rgb{255, 255, 0}));
  EXPECT_EQ(b.at(293, 40), (rgb{255, 255, 0}));
  EXPECT_EQ(b.at(212, 40), (rgb{255, 255, 255}));
  EXPECT_EQ(b.at(294, 40), (rgb{255, 255, 255}));
  // Whatever falls outside the scene is cut off.
  const raster c(place_image(rectangle(500, 500, mode::solid, "green"), 0, 0, empty_scene(40, 30)));
  EXPECT_EQ(c.width(), 40);
  EXPECT_EQ(c.at(10, 10), (rgb{0, 255, 0}));
  EXPECT_EQ(c.at(39, 29), (rgb{0, 255, 0}));
}

TEST(Render, HourglassOutlineOverSquare) {
  const pen p = make_pen("darkslategray", 5, pen_style::solid, pen_cap::round, pen_join::round);
  const image icon = overlay(polygon({{0, 0}, {25, 0}, {0, 25}, {25, 25}}, p),
                             rectangle(40, 40, mode::solid, "tomato"));
  for (const image& img :
       {icon, make_permanent(overlay(polygon({{0, 0}, {25, 0}, {0, 25}, {25, 25}}, p),
                                     rectangle(40, 40, mode::solid, "tomato")))}) {
    // Drawn twice on a scene so the permanent one comes from its ready raster.
    const raster r(place_images(std::vector<image>{img, img},
                                std::vector<point>{{20, 20}, {70, 20}}, empty_scene(100, 40)));
    for (int dx : {0, 50}) {
      EXPECT_EQ(r.at(dx + 2, 2), (rgb{255, 99, 71}));    // the square's corner
      EXPECT_EQ(r.at(dx + 20, 7), (rgb{47, 79, 79}));    // the top bar (y 7.5, pen 5)
      EXPECT_EQ(r.at(dx + 20, 32), (rgb{47, 79, 79}));   // the bottom bar
      EXPECT_EQ(r.at(dx + 20, 20), (rgb{47, 79, 79}));   // where the diagonals cross
      EXPECT_EQ(r.at(dx + 12, 20), (rgb{255, 99, 71}));  // inside a triangle, clear of the pen
    }
  }
}

TEST(Render, TextInItsColourAndPng) {
  const font f{"Gill Sans", font_family::swiss, font_style::normal, font_weight::bold, false};
  const image t = text("0", 24, "indigo", f);
  const raster r(place_image(t, 50, 25, empty_scene(100, 50)));
  int indigo = 0;
  for (int y = 0; y < 50; ++y) {
    for (int x = 0; x < 100; ++x) indigo += r.at(x, y) == rgb{75, 0, 130};
  }
  EXPECT_GT(indigo, 20);                         // the glyph's solid strokes are exactly indigo
  EXPECT_EQ(resolved_family(f), "DejaVu Sans");  // the built-in face, whatever is installed

  const auto path = std::filesystem::temp_directory_path() / "imagekit-test.png";
  write_png(t, path.string());
  const raster back(cairo_image_surface_create_from_png(path.string().c_str()));
  EXPECT_EQ(back.width(), static_cast<int>(std::ceil(t.width())));
  std::filesystem::remove(path);
  try {
    write_png(t, "/nonexistent-dir/x.png");
    ADD_FAILURE() << "a PNG was written into a folder that does not exist";
  } catch (const error& e) {
    EXPECT_STREQ(e.what(), "cannot write /nonexistent-dir/x.png: No such file or directory");
  }
}

// A fold over a long list places each image onto the result of the one
// before: a chain of placements as long as the list. Drawing it, comparing
// it, marking it permanent and freeing it must not recurse that deep.
TEST(Images, LongChainsOfPlacementsDrawCompareAndFree) {
  const image dot = rectangle(2, 2, mode::solid, "green");
  const auto chain = [&dot](int length) {
    image scene = empty_scene(40, 30);
    for (int i = 0; i < length; ++i) scene = place_image(dot, 5 + i % 30, 5 + i % 20, scene);
    return scene;
  };
  constexpr int length = 300000;
  const image a = chain(length);
  const image b = chain(length);
  EXPECT_TRUE(a == b);
  EXPECT_FALSE(a == chain(length - 1));
  const raster r(a);
  EXPECT_EQ(r.at(6, 6), (rgb{0, 255, 0}));
  EXPECT_EQ(r.at(38, 28), (rgb{255, 255, 255}));
  const image kept = make_permanent(chain(length));
  EXPECT_TRUE(kept == a);
}
