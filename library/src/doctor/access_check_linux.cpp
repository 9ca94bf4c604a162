// Who may open a port: its owner, group and mode against this user's
// groups, both as the group file has them (what a new login gets) and as
// this process holds them (what the login this runs in got).
#include <algorithm>
#include <cstdio>
#include <fstream>
#include <sstream>

#include "doctor_linux.h"

namespace krm::doctor {
namespace {

constexpr mode_t kOwnerReadWrite = 0600;
constexpr mode_t kGroupReadWrite = 0060;
constexpr mode_t kOtherReadWrite = 0006;

// Both bits of a class are needed, as a port is opened for reading and writing: 0640 & 0060 is
// 0040, so a group that may only read does not pass.
bool all(mode_t mode, mode_t bits) {
    return (mode & bits) == bits;
}

// A group without an entry goes by its number, which then also stands in the finding's text and in
// the suggested commands.
std::string group_name(gid_t gid, const std::vector<Group>& groups) {
    for (const Group& g : groups)
        if (g.gid == gid) return g.name;
    return std::to_string(gid);
}

// The user belongs to the group in the group file, or by their primary group.
bool listed_member(gid_t gid, const Identity& who, const std::vector<Group>& groups) {
    // Primary membership comes from the password database, and the group file need not list the
    // user for it.
    if (gid == who.primary_gid) return true;
    for (const Group& g : groups)
        if (g.gid == gid && std::find(g.members.begin(), g.members.end(), who.user) != g.members.end()) return true;
    return false;
}

// These are the groups the kernel checks on open. A change to the group file does not reach a
// process already running, so this can be false while listed_member is true.
bool holds_group(gid_t gid, const Identity& who) {
    return std::find(who.process_groups.begin(), who.process_groups.end(), gid) != who.process_groups.end();
}

std::string describe(const NodeFacts& node, const std::vector<Group>& groups) {
    char mode[8];
    // The mask leaves at most four octal digits, which fit the buffer with their terminator; a
    // mode of 0660 prints as "0660".
    std::snprintf(mode, sizeof mode, "%04o", static_cast<unsigned>(node.mode & 07777));
    const std::string owner = node.owner == 0 ? "root" : "uid " + std::to_string(node.owner);
    return "owner " + owner + ", group " + group_name(node.group, groups) + ", mode " + mode;
}

Finding ok(std::string text) {
    return {"access", Severity::Ok, std::move(text), {}};
}

Finding blocked(std::string text, std::vector<std::string> fix) {
    return {"access", Severity::Blocks, std::move(text), std::move(fix)};
}

}  // namespace

// A file that cannot be opened gives an empty list, and groups then appear by number.
std::vector<Group> read_groups(const std::filesystem::path& group_file) {
    std::vector<Group> groups;
    std::ifstream in(group_file);
    std::string line;
    while (std::getline(in, line)) {
        // name:password:gid:member,member
        std::vector<std::string> fields;
        std::stringstream parts(line);
        for (std::string field; std::getline(parts, field, ':');) fields.push_back(field);
        // "dialout:x:20:ann,bob" splits into four fields. With no members, "dialout:x:20:" gives
        // only three, because getline yields no empty last field, so three are enough.
        if (fields.size() < 3 || fields[0].empty()) continue;
        Group g;
        g.name = fields[0];
        try {
            g.gid = static_cast<gid_t>(std::stoul(fields[2]));
        } catch (const std::exception&) {
            // A group id that is not a number drops this line only; the rest of the file is still
            // read.
            continue;
        }
        if (fields.size() > 3) {
            std::stringstream members(fields[3]);
            for (std::string m; std::getline(members, m, ',');)
                if (!m.empty()) g.members.push_back(m);
        }
        groups.push_back(std::move(g));
    }
    return groups;
}

Finding access_finding(const std::string& path, const NodeFacts& node, const Identity& who,
                       const std::vector<Group>& groups) {
    const std::string facts = describe(node, groups);
    const std::string group = group_name(node.group, groups);
    // Root comes first because permission bits do not keep it from opening a device node.
    if (who.uid == 0) return ok(facts + "; root may open it");
    if (node.owner == who.uid && all(node.mode, kOwnerReadWrite)) return ok(facts + "; you own it");
    if (all(node.mode, kOtherReadWrite)) return ok(facts + "; anyone may open it");
    if (all(node.mode, kGroupReadWrite)) {
        // Membership the process holds is tested before the group file, since only the former
        // opens the port now. Take a 0660 node of group dialout and a user added to it after
        // logging in: holds_group is false and listed_member true, so the advice is a new login. A
        // user in neither is told to join the group first.
        if (holds_group(node.group, who)) return ok(facts + "; you are in group " + group);
        const std::string user = who.user.empty() ? "this user" : who.user;
        if (listed_member(node.group, who, groups))
            return blocked(facts + "; " + user + " is in group " + group +
                               ", but this login started before that: a new login is needed",
                           {"log out and in again (or, for this shell only: newgrp " + group + ")"});
        return blocked(facts + "; " + user + " is not in group " + group,
                       {"sudo usermod -aG " + group + " $USER", "log out and in again"});
    }
    // Until the device is plugged in again; the udev rule makes it last.
    return blocked(facts + "; only its owner may open it (the udev rule gives the adapters' ports group dialout)",
                   {"sudo chgrp dialout " + path + " && sudo chmod 0660 " + path});
}

}  // namespace krm::doctor
