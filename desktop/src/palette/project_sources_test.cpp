#include "desktop/src/palette/project_sources.h"

#include <gtest/gtest.h>

namespace desktop::palette {
namespace {

WorkspaceRow project(std::string id, std::optional<uint32_t> recent = std::nullopt) {
  WorkspaceRow w;
  w.id = std::move(id);
  w.recent = recent;
  return w;
}

TEST(WorkspaceSource, Boosts) {
  const std::string uuid = "0f8fad5b-d9cb-469f-a165-70867728950e";
  struct Case {
    WorkspaceRow row;
    int32_t boost;
  };
  const Case cases[] = {
      {project("a", 0), 22},
      {project("a", 1), 20},
      {project("a", 6), 10},
      {project("a", 7), 8},
      {project("a", 9), 8},
      {project("a", UINT32_MAX), 8},
      {project(uuid), 1},
      {project("0F8FAD5B-D9CB-469F-A165-70867728950E"), 1},
      {project(uuid, 0), 22},
      {project("vemora"), 8},
      {project("0f8fad5b-d9cb-469f-a165-70867728950g"), 8},
      {project("0f8fad5bxd9cb-469f-a165-70867728950e"), 8},
      {project(uuid + "0"), 8},
  };
  for (const auto& c : cases) EXPECT_EQ(project_boost(c.row), c.boost) << c.row.id;

  // The four projects of the example, through the rows.
  PaletteContext ctx;
  ctx.workspaces = {project("recent", 0), project("older", 9), project(uuid), project("named")};
  std::vector<int32_t> boosts;
  for (const auto& r : WorkspaceSource().items(ctx, "")) boosts.push_back(r.boost);
  EXPECT_EQ(boosts, (std::vector<int32_t>{22, 8, 1, 8}));
}

TEST(WorkspaceSource, Rows) {
  WorkspaceSource ws;
  EXPECT_EQ(ws.name(), "workspace");
  PaletteContext ctx;
  WorkspaceRow dirty = project("alpha");
  dirty.branch = "main";
  dirty.dirty = true;
  ctx.workspaces = {dirty, project("beta")};
  auto rows = ws.items(ctx, "");
  ASSERT_EQ(rows.size(), 2u);
  EXPECT_EQ(rows[0].key, "open/alpha");
  EXPECT_EQ(rows[0].title, "alpha");
  EXPECT_EQ(rows[0].subtitle, "main · uncommitted changes");
  EXPECT_EQ(rows[1].subtitle, " · clean");
  for (const auto& r : rows) {
    EXPECT_EQ(r.glyph, "▤");
    EXPECT_EQ(r.group, "Projects");
    EXPECT_EQ(r.altLabel, "Reveal in the file manager");
    EXPECT_EQ(r.keywords, (std::vector<std::string>{"project", "workspace", "repo", "canvas"}));
    EXPECT_TRUE(r.runnable);
  }

  for (bool answered : {true, false}) {
    PaletteContext empty;
    empty.node_answered = answered;
    auto none = ws.items(empty, "x");
    ASSERT_EQ(none.size(), 1u);
    EXPECT_EQ(none[0].key, "none");
    EXPECT_EQ(none[0].title, "Local projects");
    EXPECT_FALSE(none[0].runnable);
    EXPECT_EQ(none[0].boost, 0);
    EXPECT_EQ(none[0].altLabel, "");
    EXPECT_EQ(none[0].subtitle,
              answered ? "No local project on this computer yet — clone one in Vemora first"
                       : "The local node is still starting — projects appear once it answers");
  }
}

TEST(WorkspaceSource, RunAnswers) {
  WorkspaceSource ws;
  PaletteContext ctx;
  WorkspaceRow placed = project("placed");
  placed.path = "/src/placed";
  ctx.workspaces = {placed, project("bare")};
  ctx.workspaces_dir = "/data/workspaces//";
  ctx.node_answered = true;
  PaletteContext noRoot = ctx;
  noRoot.workspaces_dir.clear();
  PaletteContext starting;
  struct Case {
    const PaletteContext* ctx;
    const char* key;
    bool alt;
    size_t action;
    const char* message;
    bool hide;
  };
  const Case cases[] = {
      {&ctx, "open/placed", false, 1, "Opening placed in Vemora", true},
      {&ctx, "open/placed", true, 5, "Revealed placed", true},
      {&ctx, "open/bare", true, 5, "Revealed bare", true},
      {&noRoot, "open/bare", true, 0, "This computer has no workspaces directory yet", false},
      {&noRoot, "open/placed", true, 5, "Revealed placed", true},
      {&ctx, "open/gone", false, 0, "Project gone is no longer there", false},
      {&ctx, "open/", true, 0, "Project  is no longer there", false},
      {&ctx, "none", false, 0, "Nothing to open yet — clone a project first", false},
      {&starting, "none", false, 0, "The local node has not answered yet", false},
      {&ctx, "open", false, 0, "Unknown project command", false},
      {&ctx, "Open/placed", false, 0, "Unknown project command", false},
  };
  for (const auto& c : cases) {
    PaletteOutcome out = ws.run(*c.ctx, c.key, "", c.alt);
    EXPECT_EQ(out.action.index(), c.action) << c.key;
    EXPECT_EQ(out.message, c.message) << c.key;
    EXPECT_EQ(out.hide, c.hide) << c.key;
  }
  EXPECT_EQ(std::get<action::OpenIde>(ws.run(ctx, "open/placed", "", false).action).extra,
            "open=workspace:placed");
  EXPECT_EQ(std::get<action::Reveal>(ws.run(ctx, "open/placed", "", true).action).path,
            "/src/placed");
  // One "/" between the root and the id, however many the root ended with.
  EXPECT_EQ(std::get<action::Reveal>(ws.run(ctx, "open/bare", "", true).action).path,
            "/data/workspaces/bare");
}

TEST(MemorySource, RowsAndRuns) {
  MemorySource memory;
  EXPECT_EQ(memory.name(), "memory");
  PaletteContext ctx;
  EXPECT_TRUE(memory.items(ctx, "x").empty());
  std::string longNote(100, 'n');
  ctx.notes = {{"first\n\nnote", "Dec 14"}, {longNote, ""}, {"third", "Mar 5"}};
  auto rows = memory.items(ctx, "");
  ASSERT_EQ(rows.size(), 3u);
  EXPECT_EQ(rows[0].key, "copy/0");
  EXPECT_EQ(rows[0].title, "first note");
  EXPECT_EQ(rows[0].subtitle, "your note · Dec 14");
  EXPECT_EQ(rows[1].subtitle, "your note");
  EXPECT_EQ(rows[1].title, std::string(71, 'n') + "…");
  std::vector<int32_t> boosts;
  for (const auto& r : rows) {
    boosts.push_back(r.boost);
    EXPECT_EQ(r.glyph, "✎");
    EXPECT_EQ(r.group, "Memory");
    EXPECT_EQ(r.keywords, (std::vector<std::string>{"note", "memory", "remember"}));
  }
  EXPECT_EQ(boosts, (std::vector<int32_t>{-6, -7, -8}));

  struct Case {
    const char* key;
    size_t action;
    const char* message;
  };
  const Case cases[] = {
      {"copy/1", 6, "Copied the note"},
      {"copy/+0", 6, "Copied the note"},
      {"copy/7", 0, "That note is no longer in the feed"},
      {"copy/a", 0, "Unknown memory command"},
      {"copy/", 0, "Unknown memory command"},
      {"copy/-1", 0, "Unknown memory command"},
      {"paste/0", 0, "Unknown memory command"},
  };
  for (const auto& c : cases) {
    PaletteOutcome out = memory.run(ctx, c.key, "", false);
    EXPECT_EQ(out.action.index(), c.action) << c.key;
    EXPECT_EQ(out.message, c.message) << c.key;
    EXPECT_EQ(out.hide, c.action != 0) << c.key;
  }
  // The whole text, not the preview.
  EXPECT_EQ(std::get<action::CopyText>(memory.run(ctx, "copy/1", "", false).action).text, longNote);
}

}  // namespace
}  // namespace desktop::palette
