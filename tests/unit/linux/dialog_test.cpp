// The open-file dialog's filters, as GTK itself applies them.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <string>

#include "platform/dialog.h"

namespace {

// Builds a GTK filter from the patterns dialog_patterns gives for `filter`, then asks GTK whether
// `name` passes, so the test checks GTK's own matching and not a copy of it. A new filter starts
// floating; ref_sink takes ownership, so the unref below frees it.
bool gtk_accepts(const platform::FileFilter& filter, const std::string& name) {
    GtkFileFilter* gtk_filter = gtk_file_filter_new();
    g_object_ref_sink(gtk_filter);
    for (const std::string& pattern : platform::dialog_patterns(filter))
        gtk_file_filter_add_pattern(gtk_filter, pattern.c_str());
    // Only the display name is filled in and flagged in `contains`, so the patterns are tested
    // against the bare file name.
    GtkFileFilterInfo info{};
    info.contains = GTK_FILE_FILTER_DISPLAY_NAME;
    info.display_name = name.c_str();
    const bool accepted = gtk_file_filter_filter(gtk_filter, &info);
    g_object_unref(gtk_filter);
    return accepted;
}

// "CLIP.MP4" and ".Mkv" must pass, so case must not matter. "clip.mp4.part" must fail, so a
// pattern has to match the end of the name. "*.*" must also take "README" and "视频", which have no
// dot at all.
TEST(DialogFilters, MatchLikeWindowsWithoutRegardToCase) {
    const platform::FileFilter videos{"视频文件",
                                      {"*.mp4", "*.avi", "*.mkv", "*.mov", "*.flv", "*.wmv"}};
    const platform::FileFilter everything{"所有文件", {"*.*"}};
    struct Case {
        // A reference is enough: both filters are locals that outlive the cases array.
        const platform::FileFilter& filter;
        const char* name;
        bool accepted;
    };
    const Case cases[] = {
        {videos, "clip.mp4", true},        {videos, "CLIP.MP4", true},
        {videos, "第一期 节目.Mkv", true}, {videos, "a.wMv", true},
        {videos, "x.avi", true},           {videos, "x.mov", true},
        {videos, "x.flv", true},           {videos, "notes.txt", false},
        {videos, "clip.mp4.part", false},  {videos, "mp4", false},
        {everything, "README", true},      {everything, "notes.txt", true},
        {everything, ".hidden", true},     {everything, "视频", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(gtk_accepts(c.filter, c.name), c.accepted) << c.filter.name << ": " << c.name;
}

}  // namespace
