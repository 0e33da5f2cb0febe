/*
 * Checks a secret store that keeps a process-wide cache in front of a keystore, first against a
 * fake in memory and then against the real keyring. The fake counts its reads, writes and deletes,
 * so a test can tell an answer from the cache (no new read) from one fetched again. Errors are
 * switched on by filling the fake's error strings, and a read can be held halfway to let a set or
 * delete overtake it. The keyring tests check the store's effect through a separate keystore entry
 * or another client, because asking the store again would only show its cache.
 */
#include "config/secret_store.hpp"

#include <stdio.h>
#include <sys/wait.h>

#include <gtest/gtest.h>

#include <array>
#include <condition_variable>
#include <cstdint>
#include <cstdlib>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include <fmt/format.h>

#include "crypto/random.hpp"
#include "platform/keystore.hpp"
#include "support/keyring.hpp"

namespace tarnwick_core {
namespace {

// The cache is process-wide, so every test works under install ids of its own.
std::string fresh_install_id() {
  // Twelve random bytes become 24 lowercase hex digits; the width of two keeps a leading zero, so
  // 0x0a gives "0a". A fixed id would let a value cached by one test answer a get in another.
  std::array<std::uint8_t, 12> bytes{};
  crypto::random_bytes(bytes);
  std::string id;
  for (auto b : bytes) id += fmt::format("{:02x}", b);
  return id;
}

// A keystore in memory that counts its calls, fails on demand and can hold a read in flight.
class FakeKeystore {
 public:
  // Guards the entries, counters, error strings and flags inside the fake's own methods. Tests
  // touch the public fields without it, which is sound only while no other thread is using the
  // fake.
  std::mutex mutex;
  std::map<std::string, std::string> entries;
  int reads = 0;
  int writes = 0;
  int deletes = 0;
  std::string open_error, read_error, write_error, delete_error;

  // While set, a read announces itself and waits until `release_read` is called.
  bool hold_reads = false;

  // The opener captures this, so the fake must outlive each store built from it. An open error is
  // returned before an entry exists, which is why such a failure moves none of the three counters.
  KeystoreOpener opener() {
    return [this](std::string_view account) -> Result<std::unique_ptr<platform::KeystoreEntry>> {
      std::lock_guard lock(mutex);
      if (!open_error.empty()) return Error{open_error};
      return std::unique_ptr<platform::KeystoreEntry>(
          std::make_unique<Entry>(*this, std::string(account)));
    };
  }

  // Returns at once if the read has already announced itself, since the predicate tests the flag
  // and not the notification. Neither flag is ever reset, so one fake can hold only one read; a
  // later read would find it already released.
  void wait_for_read_in_flight() {
    std::unique_lock lock(mutex);
    changed_.wait(lock, [&] { return read_in_flight_; });
  }
  void release_read() {
    std::lock_guard lock(mutex);
    read_released_ = true;
    changed_.notify_all();
  }

 private:
  // Holds no secret itself, only the account and a reference to the fake, so two entries opened
  // for one account see the same value.
  class Entry final : public platform::KeystoreEntry {
   public:
    Entry(FakeKeystore& ks, std::string account) : ks_(ks), account_(std::move(account)) {}

    Result<std::optional<std::string>> read_password() override {
      std::unique_lock lock(ks_.mutex);
      ++ks_.reads;
      // The answer is taken when the read starts, as a real keystore would give it.
      std::optional<std::string> answer;
      if (auto it = ks_.entries.find(account_); it != ks_.entries.end()) answer = it->second;
      // Waiting gives up the fake's mutex, so a write or delete from another thread can run while
      // this read is held. The answer copied above stays as it was, even if the map changes
      // meanwhile.
      if (ks_.hold_reads) {
        ks_.read_in_flight_ = true;
        ks_.changed_.notify_all();
        ks_.changed_.wait(lock, [&] { return ks_.read_released_; });
      }
      if (!ks_.read_error.empty()) return Error{ks_.read_error};
      return answer;
    }
    Result<void> write_password(std::string_view password) override {
      std::lock_guard lock(ks_.mutex);
      // Counted before the error check, so a failed attempt shows in the counter while the stored
      // entry stays unchanged.
      ++ks_.writes;
      if (!ks_.write_error.empty()) return Error{ks_.write_error};
      ks_.entries[account_] = std::string(password);
      return {};
    }
    Result<bool> delete_entry() override {
      std::lock_guard lock(ks_.mutex);
      ++ks_.deletes;
      if (!ks_.delete_error.empty()) return Error{ks_.delete_error};
      // Erasing by key gives 1 or 0, so an account with no entry yields false, not an error.
      return ks_.entries.erase(account_) > 0;
    }

   private:
    FakeKeystore& ks_;
    std::string account_;
  };

  std::condition_variable changed_;
  bool read_in_flight_ = false;
  bool read_released_ = false;
};

// Member order matters: the store is built from the id and the fake, so it comes last, and it is
// destroyed before the fake its opener points to.
class SecretStoreCache : public ::testing::Test {
 protected:
  std::string id_ = fresh_install_id();
  FakeKeystore ks_;
  std::unique_ptr<SecretStore> store_ = keystore_secret_store(id_, ks_.opener());
};

TEST(KeystoreAccount, InstallIdColonName) {
  EXPECT_EQ(keystore_account("0123456789abcdefghijklmn", "private_key"),
            "0123456789abcdefghijklmn:private_key");
  EXPECT_EQ(keystore_account("id", "device_token"), "id:device_token");
  EXPECT_EQ(keystore_account("", ""), ":");
}

// Absence is cached just like a value: the second get adds no read.
TEST_F(SecretStoreCache, MissingEntryIsAbsentAndAskedOnce) {
  EXPECT_EQ(*store_->get("private_key"), std::nullopt);
  EXPECT_EQ(*store_->get("private_key"), std::nullopt);
  EXPECT_EQ(ks_.reads, 1);
}

TEST_F(SecretStoreCache, SetThenGetAnswersFromMemory) {
  ASSERT_TRUE(store_->set("private_key", "secret-value"));
  EXPECT_EQ(ks_.entries.at(id_ + ":private_key"), "secret-value");
  EXPECT_EQ(*store_->get("private_key"), "secret-value");
  EXPECT_EQ(ks_.reads, 0);
}

// The first get caches "token", and after the delete each case must answer absent. In the two
// failing cases the fake still holds "token", so a store that asked again would bring the deleted
// secret back; the read count staying at 1 shows that it does not.
TEST_F(SecretStoreCache, DeleteRecordsAbsentEvenWhenTheKeystoreFails) {
  struct Case {
    const char* name;
    std::string open_error, delete_error;
  };
  const Case cases[] = {
      {"deleted", "", ""},
      {"deletion failed", "", "locked"},
      {"entry could not be opened", "no keystore", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    FakeKeystore ks;
    const std::string id = fresh_install_id();
    ks.entries[id + ":device_token"] = "token";
    auto store = keystore_secret_store(id, ks.opener());
    ASSERT_EQ(*store->get("device_token"), "token");
    // Set only after the first get, which needs a working open to fill the cache.
    ks.open_error = c.open_error;
    ks.delete_error = c.delete_error;
    store->delete_secret("device_token");
    // When opening fails there is no entry to call, so the delete count stays 0; a failed deletion
    // still counts as 1.
    EXPECT_EQ(ks.deletes, c.open_error.empty() ? 1 : 0);
    EXPECT_EQ(*store->get("device_token"), std::nullopt);
    EXPECT_EQ(ks.reads, 1);
  }
}

// The failed read counts as the first and the retry as the second, and the last get comes from the
// cache. Had the error been cached as absent, unlocking the keyring would not bring the key back.
TEST_F(SecretStoreCache, ReadErrorCachesNothing) {
  ks_.entries[id_ + ":private_key"] = "key";
  ks_.read_error = "the keyring is locked";
  auto failed = store_->get("private_key");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(),
            "could not read private_key from the OS keystore: the keyring is locked");
  ks_.read_error.clear();
  EXPECT_EQ(*store_->get("private_key"), "key");
  EXPECT_EQ(*store_->get("private_key"), "key");
  EXPECT_EQ(ks_.reads, 2);
}

TEST_F(SecretStoreCache, ChangeOutsideTheProgramIsNotSeenAgain) {
  ks_.entries[id_ + ":private_key"] = "first";
  EXPECT_EQ(*store_->get("private_key"), "first");
  ks_.entries[id_ + ":private_key"] = "changed elsewhere";
  EXPECT_EQ(*store_->get("private_key"), "first");
}

// Both stores share one fake and one process-wide cache, so only the install id keeps them apart.
// The single read belongs to the other store, as the first one's set filled its own slot without
// reading.
TEST_F(SecretStoreCache, InstallIdsSeparateEntriesAndSlots) {
  const std::string other_id = fresh_install_id();
  auto other = keystore_secret_store(other_id, ks_.opener());
  ASSERT_TRUE(store_->set("private_key", "ours"));
  EXPECT_EQ(*other->get("private_key"), std::nullopt);
  EXPECT_EQ(ks_.reads, 1);
  ASSERT_TRUE(other->set("private_key", "theirs"));
  EXPECT_EQ(*store_->get("private_key"), "ours");
  EXPECT_EQ(ks_.entries.at(id_ + ":private_key"), "ours");
  EXPECT_EQ(ks_.entries.at(other_id + ":private_key"), "theirs");
}

TEST_F(SecretStoreCache, ErrorsNameTheSecret) {
  ks_.open_error = "no keystore";
  auto got = store_->get("device_token");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(), "could not open the OS keystore (device_token): no keystore");
  auto set = store_->set("private_key", "v");
  ASSERT_FALSE(set);
  EXPECT_EQ(set.error(), "could not open the OS keystore (private_key): no keystore");
  ks_.open_error.clear();

  // A failed write leaves the cached value as it was.
  ASSERT_TRUE(store_->set("device_token", "v1"));
  ks_.write_error = "disk full";
  auto failed = store_->set("device_token", "v2");
  ASSERT_FALSE(failed);
  EXPECT_EQ(failed.error(), "could not write device_token to the OS keystore: disk full");
  EXPECT_EQ(*store_->get("device_token"), "v1");
  // The failed open never reached a read, and the last get found "v1" in the cache.
  EXPECT_EQ(ks_.reads, 0);
}

// A get whose keystore read started before a set or delete must not replace what that set or
// delete recorded with its older answer.
TEST(SecretStoreRace, WriteDuringReadWins) {
  for (const bool deleting : {false, true}) {
    SCOPED_TRACE(deleting ? "delete" : "set");
    FakeKeystore ks;
    const std::string id = fresh_install_id();
    ks.entries[id + ":private_key"] = "old";
    // Must be set before the thread starts, or the read could finish without stopping.
    ks.hold_reads = true;
    auto store = keystore_secret_store(id, ks.opener());

    // Written by the reader thread and looked at only after the join, so it needs no lock.
    std::optional<std::string> answer_of_slow_get;
    std::thread reader([&] { answer_of_slow_get = *store->get("private_key"); });
    // Without this wait the set or delete could run first, and the get would then answer from the
    // cache with no race to test. The change must also finish while the read is still held, so a
    // store that kept its lock across a keystore read would hang here.
    ks.wait_for_read_in_flight();
    if (deleting) {
      store->delete_secret("private_key");
    } else {
      ASSERT_TRUE(store->set("private_key", "new"));
    }
    ks.release_read();
    reader.join();

    // The held read carries "old", yet the slow get must return "new" after a set and absent after
    // a delete. The get that follows is answered from the cache, so the count stays at 1.
    const std::optional<std::string> expected =
        deleting ? std::nullopt : std::optional<std::string>("new");
    EXPECT_EQ(answer_of_slow_get, expected);
    EXPECT_EQ(*store->get("private_key"), expected);
    EXPECT_EQ(ks.reads, 1);
  }
}

// The bytes ff fe are not valid UTF-8, so the real keystore layer refuses the account on opening.
// The test asks for no keyring.
TEST(Keystore, RefusesAnAccountThatIsNotText) {
  auto store = keystore_secret_store("\xff\xfe");
  auto got = store->get("private_key");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error(),
            "could not open the OS keystore (private_key): the account name is not a valid "
            "keystore attribute");
}

// --- Against the real Secret Service --------------------------------------------------------

std::optional<std::string> read_outside_the_cache(const std::string& account) {
  // Opens an entry directly, so the result is what the keystore holds and not what the store
  // remembers.
  auto entry = platform::keystore_entry(account);
  EXPECT_TRUE(entry);
  auto read = (*entry)->read_password();
  EXPECT_TRUE(read) << read.error();
  // A failed read gives a marker text, so it cannot pass for an absent entry in a comparison with
  // nullopt.
  return read ? *read : std::optional<std::string>("<read failed>");
}

TEST(KeyringStore, SetIsFoundByOtherClients) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string id = fresh_install_id();
  const std::string account = keystore_account(id, "private_key");
  auto store = keystore_secret_store(id);
  ASSERT_TRUE(store->set("private_key", "aGYblL8os68gvGKswTDwnQ4us49glEAvqAHmdU0jJM=="));
  EXPECT_EQ(read_outside_the_cache(account), "aGYblL8os68gvGKswTDwnQ4us49glEAvqAHmdU0jJM==");
  EXPECT_EQ(tarnwick_test::secret_tool_lookup(account),
            std::make_pair(0, std::string("aGYblL8os68gvGKswTDwnQ4us49glEAvqAHmdU0jJM==")));

  // Writing again replaces the password of the same entry.
  ASSERT_TRUE(store->set("private_key", "replaced"));
  EXPECT_EQ(read_outside_the_cache(account), "replaced");
  EXPECT_EQ(*store->get("private_key"), "replaced");
  // The other secret of the same profile is a separate entry.
  EXPECT_EQ(read_outside_the_cache(keystore_account(id, "device_token")), std::nullopt);
}

// The value is written past the store under a new id, so its slot is empty and the get has to read
// the keystore.
TEST(KeyringStore, ReadsWhatAnotherClientStored) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string id = fresh_install_id();
  auto entry = platform::keystore_entry(keystore_account(id, "device_token"));
  ASSERT_TRUE(entry);
  ASSERT_TRUE((*entry)->write_password("token-from-elsewhere"));
  EXPECT_EQ(*keystore_secret_store(id)->get("device_token"), "token-from-elsewhere");
}

TEST(KeyringStore, MissingEntryIsAbsent) {
  TARNWICK_REQUIRE_KEYRING();
  auto got = keystore_secret_store(fresh_install_id())->get("device_token");
  // Checked first so that a keystore failure is not mistaken for a missing entry.
  ASSERT_TRUE(got) << got.error();
  EXPECT_EQ(*got, std::nullopt);
}

TEST(KeyringStore, DeleteRemovesTheEntry) {
  TARNWICK_REQUIRE_KEYRING();
  const std::string id = fresh_install_id();
  const std::string account = keystore_account(id, "device_token");
  auto store = keystore_secret_store(id);
  ASSERT_TRUE(store->set("device_token", "token"));
  store->delete_secret("device_token");
  EXPECT_EQ(read_outside_the_cache(account), std::nullopt);
  EXPECT_NE(tarnwick_test::secret_tool_lookup(account).first, 0);
  // This answer comes from the cache; the two checks above are the ones that prove the entry
  // itself is gone.
  EXPECT_EQ(*store->get("device_token"), std::nullopt);

  // Deleting what is not there is no error for the entry layer either.
  auto entry = platform::keystore_entry(account);
  ASSERT_TRUE(entry);
  auto removed = (*entry)->delete_entry();
  ASSERT_TRUE(removed) << removed.error();
  EXPECT_FALSE(*removed);
}

}  // namespace
}  // namespace tarnwick_core
