// A FUSE file system that misbehaves as a remote server may: its clock lags,
// or it stops answering for as long as the test says. Mounted over a
// directory of its own for as long as the object lives. A test that includes
// this has WDOG_LAGGING_FS defined as the server's path (tests/CMakeLists.txt).
#ifndef WDOG_TESTS_FUSE_FILE_SYSTEM_H
#define WDOG_TESTS_FUSE_FILE_SYSTEM_H

#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <memory>
#include <string>
#include <vector>

#include "support/test_support.h"

namespace testing_support {

class FuseFileSystem {
public:
    // Every time stamp is reported lagSeconds behind the backing file's.
    explicit FuseFileSystem(int lagSeconds)
    {
        mkdir(Backing().c_str(), 0700);
        mkdir(MountPoint().c_str(), 0700);
        if (access("/dev/fuse", R_OK | W_OK) != 0) {
            why_ = "/dev/fuse cannot be opened here";
            return;
        }
        if (access(kPython, X_OK) != 0) {
            why_ = std::string(kPython) + " is missing (scripts/setup installs python3-fusepy)";
            return;
        }
        server_ = std::make_unique<BackgroundRun>(
            kPython,
            std::vector<std::string>{kPython, WDOG_LAGGING_FS, Backing(), MountPoint(),
                                     std::to_string(lagSeconds), StallFlag()},
            dir_.File("server.err"));
        if (!WaitFor(10, [this] { return Mounted(); })) {
            why_ =
                "the FUSE file system could not be mounted: " + ReadFile(dir_.File("server.err"));
        }
    }
    FuseFileSystem(const FuseFileSystem&) = delete;
    FuseFileSystem& operator=(const FuseFileSystem&) = delete;
    // Answering again, then unmounted, so that the server ends by itself and
    // leaves no dead mount behind; killed only when it does not.
    ~FuseFileSystem()
    {
        Answer();
        if (Mounted()) {
            umount2(MountPoint().c_str(), MNT_DETACH);
        }
        if (server_) {
            server_->WaitExit(10);
        }
    }

    // Empty when mounted, else what kept it from being mounted.
    [[nodiscard]] const std::string& why() const
    {
        return why_;
    }
    // A file as seen through the mount.
    [[nodiscard]] std::string File(const std::string& name) const
    {
        return MountPoint() + "/" + name;
    }
    // The same file beside the mount, where it can be reached while the
    // server does not answer.
    [[nodiscard]] std::string BackingFile(const std::string& name) const
    {
        return Backing() + "/" + name;
    }

    // From now on no getattr or read below the root is answered (a stat of
    // a file waits in the kernel), until Answer.
    void StopAnswering() const
    {
        WriteFile(StallFlag(), "");
    }
    void Answer() const
    {
        unlink(StallFlag().c_str());
    }

private:
    static constexpr const char* kPython = "/usr/bin/python3";

    [[nodiscard]] bool Mounted() const
    {
        struct stat point {};
        struct stat above {};
        return stat(MountPoint().c_str(), &point) == 0 && stat(dir_.path().c_str(), &above) == 0 &&
               point.st_dev != above.st_dev;
    }
    [[nodiscard]] std::string Backing() const
    {
        return dir_.File("backing");
    }
    [[nodiscard]] std::string MountPoint() const
    {
        return dir_.File("mount");
    }
    [[nodiscard]] std::string StallFlag() const
    {
        return dir_.File("stall");
    }

    TempDir dir_;
    std::unique_ptr<BackgroundRun> server_;
    std::string why_;
};

}  // namespace testing_support

#endif
