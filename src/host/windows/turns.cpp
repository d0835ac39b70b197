// Runs on one name take turns from the rename until the run's line, so that
// of runs at once the last to say "created" is the one whose conversion
// stands: a rename then a line, the next run's rename only after both. The
// turn is a named mutex, one per file name in a directory, the directory
// known by its volume and file index (any spelling of its path, any link to
// it, gives the same) and the name by its capitals, as NTFS compares names.
// It is held until the process ends: the system lets it go then, however
// the run ends (a mutex whose holder has gone is the next run's all the
// same).
#include "host/windows/windows.hpp"

#include <cstdint>
#include <cwchar>
#include <string>

namespace host::windows {

bool take_turn(const temporary_file& t, std::wstring_view target)
{
    BY_HANDLE_FILE_INFORMATION directory{};
    if (!GetFileInformationByHandle(t.directory, &directory))
        return true;  // nothing to key a turn by: the rename goes on alone
    const std::size_t leaf_start = target.find_last_of(L"\\/");
    std::wstring leaf(target.substr(leaf_start == std::wstring_view::npos ? 0 : leaf_start + 1));
    CharUpperBuffW(leaf.data(), static_cast<DWORD>(leaf.size()));
    // A name may be longer than a mutex's: its FNV-1a hash stands for it,
    // and two names of one hash only take turns that they need not.
    std::uint64_t hash = 0xCBF29CE484222325u;
    for (const wchar_t c : leaf) {
        hash ^= static_cast<std::uint16_t>(c);
        hash *= 0x100000001B3u;
    }
    wchar_t key[96];
    std::swprintf(key, sizeof key / sizeof key[0], L"Global\\covox2svx-%08lx-%08lx%08lx-%016llx",
                  static_cast<unsigned long>(directory.dwVolumeSerialNumber),
                  static_cast<unsigned long>(directory.nFileIndexHigh),
                  static_cast<unsigned long>(directory.nFileIndexLow), static_cast<unsigned long long>(hash));
    // Global, so that runs in other sessions take turns too; where another
    // user's run made it and denies this one, the session's own.
    static HANDLE turn = nullptr;
    turn = CreateMutexW(nullptr, FALSE, key);
    if (turn == nullptr)
        turn = CreateMutexW(nullptr, FALSE, key + 7);
    if (turn == nullptr)
        return true;
    // The wait looks for a console event between moments, which ends it.
    for (;;) {
        const DWORD waited = WaitForSingleObject(turn, 20);
        if (waited != WAIT_TIMEOUT)
            return true;
        held h;
        if (event_seen())
            return false;
    }
}

}  // namespace host::windows
