// One run of the data folder's move across file systems against the reference: `cp -a`,
// `sync` and `diff -r` of the same tree on the same disk (the move flushes every file it
// writes, so the reference flushes too). The tree (files of varied sizes in nested
// folders) is written once; each round moves it with the tray's move, its rename made to
// fail as across file systems so that it copies, flushes, checks and removes, and copies it
// with the reference, the move first in one round and last in the next. A round's figure is
// the move's time over the reference's; the run's is the median of its rounds (at least 3),
// so no one round decides it. Every file the move put in place is compared with the digest
// taken when it was written; the reference's own diff must find no difference.
//
//   tirvan-move-bench --dir DIR [--files N] [--mib M] [--rounds R]
//
// DIR must be empty or missing; what the benchmark writes there is removed at the end.
#include <QFileInfo>
#include <QString>

#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <string>
#include <vector>

#include "bench_stats.h"
#include "move/root_folder_move.h"

namespace fs = std::filesystem;

namespace {

using Clock = std::chrono::steady_clock;
// Fewer rounds would let one slow round decide the run.
constexpr int kMinRounds = 3;

[[noreturn]] void Die(const std::string& what) {
  std::fprintf(stderr, "tirvan-move-bench: %s\n", what.c_str());
  std::exit(1);
}

double SecondsSince(Clock::time_point t0) {
  return std::chrono::duration<double>(Clock::now() - t0).count();
}

// The real file system, except that a rename of one data folder "Tirvan" onto another
// fails as between two file systems: the move then copies.
struct AcrossFileSystems final : tray::RealFileOps {
  bool Rename(const QString& from, const QString& to, QString* error) override {
    if (QFileInfo(from).fileName() == QLatin1String("Tirvan") &&
        QFileInfo(to).fileName() == QLatin1String("Tirvan")) {
      *error = QStringLiteral("Invalid cross-device link");
      return false;
    }
    return RealFileOps::Rename(from, to, error);
  }
};

// Writes files below root: 10 folders of 10 folders each, the files spread over them,
// sizes between half and one and a half of the mean, random bytes. The digest of each by
// its path below root.
std::map<std::string, uint64_t> WriteTree(const fs::path& root, int files, int64_t bytes) {
  std::map<std::string, uint64_t> digests;
  std::mt19937_64 rng(42);
  const int64_t mean = bytes / files;
  std::vector<uint64_t> block;
  for (int i = 0; i < files; ++i) {
    char rel[64];
    std::snprintf(rel, sizeof rel, "d%d/e%d/f%d.bin", i % 10, i / 10 % 10, i);
    fs::create_directories((root / rel).parent_path());
    int64_t size = mean / 2 + static_cast<int64_t>(rng() % static_cast<uint64_t>(mean + 1));
    block.resize(static_cast<size_t>(size / 8 + 1));
    for (uint64_t& w : block) w = rng();
    std::ofstream out(root / rel, std::ios::binary);
    out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(size));
    if (!out) Die("cannot write " + (root / rel).string());
    out.close();
    bench::Digest d;
    d.Add(reinterpret_cast<const uint8_t*>(block.data()), static_cast<size_t>(size));
    digests[rel] = d.Final();
  }
  return digests;
}

void Check(const fs::path& root, const std::map<std::string, uint64_t>& digests) {
  size_t n = 0;
  for (const auto& entry : fs::recursive_directory_iterator(root)) n += entry.is_regular_file() ? 1 : 0;
  if (n != digests.size()) Die("the moved folder holds " + std::to_string(n) + " files");
  for (const auto& [rel, want] : digests) {
    uint64_t got = 0, length = 0;
    if (!bench::DigestFile((root / rel).string(), &got, &length) || got != want) {
      Die("the moved " + rel + " differs from the file written");
    }
  }
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir;
  int files = 10000, rounds = 3;
  int64_t mib = 2048;
  for (int i = 1; i + 1 < argc; i += 2) {
    std::string k = argv[i], v = argv[i + 1];
    if (k == "--dir") dir = v;
    else if (k == "--files") files = std::max(1, std::atoi(v.c_str()));
    else if (k == "--mib") mib = std::max<int64_t>(1, std::atoll(v.c_str()));
    else if (k == "--rounds") rounds = std::max(kMinRounds, std::atoi(v.c_str()));
    else Die("unknown option " + k);
  }
  if (dir.empty()) Die("usage: --dir DIR [--files N] [--mib M] [--rounds R]");
  const fs::path work = fs::absolute(dir);
  if (fs::exists(work) && !fs::is_empty(work)) Die(dir + " is not empty");
  const fs::path oldBase = work / "old", newBase = work / "new", refBase = work / "ref";
  fs::create_directories(newBase);
  fs::create_directories(refBase);
  std::map<std::string, uint64_t> digests = WriteTree(oldBase / "Tirvan", files, mib << 20);
  ::sync();

  AcrossFileSystems ops;
  std::vector<double> moveS, refS, ratio;
  auto move = [&] {
    auto t0 = Clock::now();
    tray::MoveResult r = tray::MoveRootFolder(QString::fromStdString(oldBase.string()),
                                              QString::fromStdString(newBase.string()), QLatin1Char('/'), ops);
    moveS.push_back(SecondsSince(t0));
    if (r.outcome != tray::MoveOutcome::kMoved) Die("the move failed: " + r.error.toStdString());
    if (fs::exists(oldBase / "Tirvan")) Die("the move left the old folder");
    Check(newBase / "Tirvan", digests);
    fs::rename(newBase / "Tirvan", oldBase / "Tirvan");  // back for the next round
  };
  auto reference = [&] {
    std::string from = (oldBase / "Tirvan").string(), to = (refBase / "Tirvan").string();
    std::string cmd = "cp -a '" + from + "' '" + to + "' && sync -f '" + to + "' && diff -r '" + from + "' '" + to + "'";
    auto t0 = Clock::now();
    if (std::system(cmd.c_str()) != 0) Die("the reference failed: " + cmd);
    refS.push_back(SecondsSince(t0));
    fs::remove_all(refBase / "Tirvan");
    ::sync();  // the removal's writes are not left for the next move's time to flush
  };
  for (int r = 0; r < rounds; ++r) {
    if (r % 2 == 0) move();
    reference();
    if (r % 2 == 1) move();
    ratio.push_back(moveS.back() / refS.back());
    std::printf("round %d: move %.2f s, reference %.2f s, ratio %.2f\n", r + 1, moveS.back(), refS.back(),
                ratio.back());
    std::fflush(stdout);
  }
  std::printf("%d files, %lld MiB, %d alternating rounds, every moved file checked\n", files,
              static_cast<long long>(mib), rounds);
  bench::PrintStat("move_s", moveS, 2);
  bench::PrintStat("cp_sync_diff_s", refS, 2);
  bench::PrintStat("ratio", ratio);
  fs::remove_all(work);
  return 0;
}
