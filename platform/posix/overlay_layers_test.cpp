/*
 * Runs layer_folders_of_mount on literal mountinfo lines, so no overlay has to be mounted, and
 * compares the folders it returns with those listed beside each line.
 */
#include "platform/posix/overlay_layers.h"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace platform::posix {
namespace {

TEST(overlay_layers, a_mount_line_gives_the_folders_of_an_overlays_layers_as_it_took_them) {
    struct line_case {
        const char* what;
        std::string line;
        // Compared in order: options as the line has them, and lower folders as their value lists
        // them; empty where the line yields none.
        std::vector<std::string> folders;
    };
    // In the escaped row, "\134\054" decodes to a backslash and then the comma it protects (0*64 +
    // 5*8 + 4 = 44), and "\134:" keeps its colon in the name, so only the bare colon before "lo2"
    // splits. The ext4 row has an upperdir too: the type alone rules it out.
    const line_case cases[] = {
        {"upper, lower and work folders",
         "52 32 0:44 / /tmp/m rw,relatime - overlay overlay "
         "rw,lowerdir=/l,upperdir=/u,workdir=/w",
         {"/l", "/u", "/w"}},
        {"several lower folders and data-only ones, optional fields before the dash",
         "60 1 0:50 / /merged rw shared:5 master:1 - overlay none "
         "rw,lowerdir=/a:/b::/data,upperdir=/u,workdir=/w,uuid=on",
         {"/a", "/b", "/data", "/u", "/w"}},
        // As the kernel shows "lowerdir=lo w\,1\:x:lo2,upperdir=u p".
        {"a space, comma, colon and backslash in names, relative names",
         R"(53 32 0:44 / /tmp/m rw,relatime - overlay overlay )"
         R"(rw,lowerdir=lo\040w\134\0541\134:x:lo2,upperdir=u\040p,workdir=w,uuid=on)",
         {"lo w,1:x", "lo2", "u p", "w"}},
        {"a mount point with a space",
         R"(53 32 0:44 / /tmp/a\040b rw - overlay o rw,upperdir=/u)",
         {"/u"}},
        {"another file system", "25 1 8:1 / / rw,relatime - ext4 /dev/sda1 rw,upperdir=/u", {}},
        {"a FUSE overlay, which names no layers",
         "70 1 0:60 / /m rw - fuse.fuse-overlayfs fuse-overlayfs rw,user_id=0",
         {}},
        {"a line cut short", "52 32 0:44 / /tmp/m rw,relatime - overlay", {}},
    };
    for (const line_case& c : cases) {
        // Names the row in a failure, as every row fails at the same line.
        SCOPED_TRACE(c.what);
        EXPECT_EQ(layer_folders_of_mount(c.line), c.folders);
    }
}

}  // namespace
}  // namespace platform::posix
