// Owners, groups, modes, set-ID bits and access lists (POSIX): a new file
// gets what a plain create gives, a replaced one keeps what it had, and a
// run that cannot keep them says so and leaves the file as it was.
#include "e2e.hpp"

#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>
#include <initializer_list>

namespace {

// An access list as the kernel keeps it (system.posix_acl_access or
// _default): version 2, then each entry's tag, permissions and id.
bytes access_list(std::initializer_list<std::array<unsigned, 3>> entries)
{
    auto le16 = [](bytes& b, unsigned v) {
        b.push_back(static_cast<std::uint8_t>(v));
        b.push_back(static_cast<std::uint8_t>(v >> 8));
    };
    bytes acl;
    le16(acl, 2), le16(acl, 0);
    for (const auto& e : entries) {
        le16(acl, e[0]);
        le16(acl, e[1]);
        le16(acl, e[2] & 0xFFFF);
        le16(acl, e[2] >> 16);
    }
    return acl;
}

constexpr unsigned no_id = 0xFFFFFFFF;

TEST_F(e2e, a_new_output_gets_the_mode_a_plain_create_gives)
{
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, sample_pattern(10)));
    const mode_t old = umask(027);
    const run_result r = run({"BELL.V8", "8000"});
    umask(old);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0640));
}

TEST_F(e2e, a_replaced_file_keeps_its_owner_group_and_mode)
{
    SKIP_UNLESS_ROOT("only root may give a file to another user");
    const bytes samples = sample_pattern(1000);
    write_file(dir.path / "own.iff", samples);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    for (const char* name : {"own.iff", "BELL.iff"}) {
        ASSERT_EQ(chown((dir.path / name).c_str(), 65534, 65534), 0);
        ASSERT_EQ(chmod((dir.path / name).c_str(), 0640), 0);
    }
    for (const auto& [input, output] : {std::pair{"own.iff", "own.iff"}, std::pair{"BELL.V8", "BELL.iff"}}) {
        SCOPED_TRACE(input);
        const run_result r = run({input, "8000"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(dir.path / output), expected_svx(samples, 8000));
        struct stat st {};
        ASSERT_EQ(stat((dir.path / output).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, 65534u);
        EXPECT_EQ(st.st_gid, 65534u);
        EXPECT_EQ(st.st_mode & 07777, kept_mode(0640));
    }

    // Where even root may not give the replacement the old owner (NFS with
    // root squashed, an owner that a user namespace does not map), the file
    // is written where it is instead, and keeps it; an input converted in
    // place, which is never written where it is, stays as it was.
    if (tool_emulated())
        return;  // no system call can be made to fail under an emulator
    run_options no_chown;
    no_chown.failing_syscalls = {{SYS_fchown, EPERM}};
    const run_result r = run({"BELL.V8", "11025"}, no_chown);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 11025));
    struct stat st {};
    ASSERT_EQ(stat((dir.path / "BELL.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    const tree kept = snapshot(dir.path);
    expect_failure_line(run({"own.iff", "11025"}, no_chown),
                        "covox2svx: own.iff: cannot keep its permissions: Operation not permitted; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(dir.path), kept);

    // A set-group-ID bit that the user may not set would be dropped by the
    // kernel without a word: the run fails instead, and the file stays.
    const fs::path d = dir.path / "shared";
    fs::create_directory(d);
    fs::permissions(dir.path, fs::perms(0755));
    ASSERT_EQ(chown(d.c_str(), 0, 4321), 0);
    ASSERT_EQ(chmod(d.c_str(), 02777), 0);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    ASSERT_EQ(chown((d / "BELL.iff").c_str(), 1234, 4321), 0);
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 02666), 0);
    const tree before = snapshot(d);
    run_options as_user;
    as_user.user = std::pair{65534u, 65534u};
    expect_failure_line(run_program(tool_for_another_user(dir.path), {"BELL.V8", "8000"}, d, as_user),
                        "covox2svx: BELL.iff: cannot keep its permissions: Operation not permitted; "
                        "the file is as it was");
    EXPECT_EQ(snapshot(d), before);
}

TEST_F(e2e, set_id_bits_outlast_the_writes_that_the_kernel_takes_them_off_at)
{
    // A process without CAP_FSETID loses a file's set-user-ID bit at every
    // write to it: the replacement, and a file written where it is, get
    // them back after the last write. So as a user (root keeps them anyway).
    const user_run user = as_a_user(dir.path);
    const bytes samples = sample_pattern(5000);
    const fs::path d = dir.path / "d";
    fs::create_directory(d);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    if (user.options.user) {
        ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
        ASSERT_EQ(chown((d / "BELL.iff").c_str(), 65534, 65534), 0);
    }
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 04755), 0);
    // Written where it is for want of an inode, which only a filter on the
    // tool's system calls can fake, and none can be put on it under an
    // emulator.
    const std::vector<bool> roads = tool_emulated() ? std::vector<bool>{false} : std::vector<bool>{false, true};
    for (const bool where_it_is : roads) {
        SCOPED_TRACE(where_it_is ? "written where it is" : "replaced");
        run_options options = user.options;
        if (where_it_is)
            options.failing_creates = ENOSPC;
        const run_result r = run_program(user.tool, {"BELL.V8", where_it_is ? "11025" : "8000"}, d, options);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, where_it_is ? 11025 : 8000));
        struct stat st {};
        ASSERT_EQ(stat((d / "BELL.iff").c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 04755u);
    }
    if (!user.options.user || tool_emulated())
        return;
    // Another user's file, written where it is: the bit cannot be given
    // back, and the run says so, the conversion standing.
    ASSERT_EQ(chown((d / "BELL.iff").c_str(), 0, 0), 0);
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 04777), 0);
    run_options options = user.options;
    options.failing_creates = ENOSPC;
    expect_failure_line(run_program(user.tool, {"BELL.V8", "22050"}, d, options),
                        "covox2svx: BELL.iff: cannot keep its permissions: Operation not permitted; "
                        "the conversion stands under its name all the same");
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 22050));
}

TEST_F(e2e, a_mode_already_right_is_not_set_again)
{
    SKIP_IF_EMULATED();
    // On a file system that gives every file one mode and cannot set it, a
    // replacement whose mode is already the old file's needs no chmod.
    const bytes samples = sample_pattern(5000);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    fs::permissions(dir.path / "BELL.iff", fs::perms(0600));
    run_options no_chmod;
    no_chmod.failing_syscalls = {{SYS_fchmod, ENOSYS}};
    const run_result r = run({"BELL.V8", "8000"}, no_chmod);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0600));
}

TEST_F(e2e, a_replacement_gets_the_access_list_of_the_file_it_replaces)
{
    SKIP_WITHOUT(ACL_XATTR, "reads and sets access lists");
    // A default access list on the directory would otherwise give the new
    // file access that the old one did not grant. A new file takes it, as
    // any file created there does.
    const bytes acl = access_list({
        {0x01, 6, no_id},  // owner rw
        {0x02, 6, 4321},   // user 4321 rw
        {0x04, 4, no_id},  // group r
        {0x10, 6, no_id},  // mask rw
        {0x20, 0, no_id},  // others nothing
    });
    if (setxattr(dir.path.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system has no access lists: " << std::strerror(errno);
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "NEW.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    ASSERT_EQ(removexattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access"), 0);
    ASSERT_EQ(chmod((dir.path / "BELL.iff").c_str(), 0640), 0);
    for (const char* input : {"BELL.V8", "NEW.V8"})
        EXPECT_EQ(run({input, "8000"}).status, 0) << input;
    char value[256];
    EXPECT_LT(getxattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access", value, sizeof value), 0);
    EXPECT_EQ(errno, ENODATA);
    EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0640));
    EXPECT_GT(getxattr((dir.path / "NEW.iff").c_str(), "system.posix_acl_access", value, sizeof value), 0);
}

TEST_F(e2e, a_replacement_gives_nobody_access_the_old_file_did_not)
{
    // An old file with an access list shows the list's mask as its group
    // bits (here rw, where the owning group has r). A build that carries
    // the list over keeps it whole; one that cannot read lists keeps no
    // list, and cannot tell a mask from the group's own bits: the group
    // gets no more than others have, rather than the mask.
    const bytes samples = sample_pattern(100);
    write_file(dir.path / "BELL.V8", covox_file_bytes(16, samples));
    write_file(dir.path / "BELL.iff", bytes(5, 0xEE));
    const bytes acl = access_list({
        {0x01, 6, no_id},  // owner rw
        {0x02, 6, 4321},   // user 4321 rw
        {0x04, 4, no_id},  // group r
        {0x10, 6, no_id},  // mask rw
        {0x20, 4, no_id},  // others r
    });
    if (setxattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0) != 0)
        GTEST_SKIP() << "this file system has no access lists: " << std::strerror(errno);
    ASSERT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0664));
    const run_result r = run({"BELL.V8", "8000"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read_file(dir.path / "BELL.iff"), expected_svx(samples, 8000));
    bytes kept(256);
    const ssize_t n = getxattr((dir.path / "BELL.iff").c_str(), "system.posix_acl_access", kept.data(), kept.size());
    if (COVOX2SVX_HAVE_ACL_XATTR) {
        ASSERT_GT(n, 0);
        kept.resize(static_cast<std::size_t>(n));
        EXPECT_EQ(kept, acl);
        EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0664));
    } else {
        EXPECT_LT(n, 0);
        EXPECT_EQ(fs::status(dir.path / "BELL.iff").permissions(), fs::perms(0644));
    }

    // A user's own file of a group the user is not in: the replacement
    // cannot have that group, and takes the user's, which gets what others
    // have, without the set-group-ID bit that went with the other group.
    if (geteuid() != 0)
        return;  // only root can give a file a group its owner is not in
    const fs::path d = dir.path / "own";
    fs::create_directory(d);
    fs::permissions(dir.path, fs::perms(0755));
    ASSERT_EQ(chown(d.c_str(), 65534, 65534), 0);
    write_file(d / "BELL.V8", covox_file_bytes(16, samples));
    write_file(d / "BELL.iff", bytes(5, 0xEE));
    ASSERT_EQ(chown((d / "BELL.iff").c_str(), 65534, 4321), 0);
    ASSERT_EQ(chmod((d / "BELL.iff").c_str(), 02674), 0);
    run_options as_user;
    as_user.user = std::pair{65534u, 65534u};
    const run_result own = run_program(tool_for_another_user(dir.path), {"BELL.V8", "8000"}, d, as_user);
    EXPECT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(read_file(d / "BELL.iff"), expected_svx(samples, 8000));
    struct stat st {};
    ASSERT_EQ(stat((d / "BELL.iff").c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 65534u);
    EXPECT_EQ(st.st_gid, 65534u);
    EXPECT_EQ(st.st_mode & 07777, 0644u);
}

}  // namespace
