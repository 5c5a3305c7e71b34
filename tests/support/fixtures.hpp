// GoogleTest's side of the test support: a fixture that runs each test in
// a scratch directory, the C library's character type set for a while, and
// names for the cases of a table.
#pragma once

#include <gtest/gtest.h>

#include <clocale>
#include <optional>
#include <ostream>
#include <string>
#include <utility>

#include "scratch_dir.hpp"
#include "world.hpp"

namespace bklink::testing {

// Runs each test in a fresh scratch directory.
class InScratchDir : public ::testing::Test {
  protected:
    void SetUp() override { scratch_.emplace(); }
    void TearDown() override { scratch_.reset(); }

    static void write_file(const std::string& name, const Bytes& bytes) {
        ASSERT_TRUE(testing::write_file(name, bytes)) << name;
    }
    static Bytes read_file(const std::string& name) { return testing::read_file(name); }

  private:
    std::optional<ScratchDir> scratch_;
};

// The C library's character type (LC_CTYPE) set to `name` for as long as
// it lives, as the programs take it from the environment.
class CtypeLocale {
  public:
    explicit CtypeLocale(const char* name) : old_(std::setlocale(LC_CTYPE, nullptr)) {
        ok_ = std::setlocale(LC_CTYPE, name) != nullptr;
    }
    ~CtypeLocale() { std::setlocale(LC_CTYPE, old_.c_str()); }
    CtypeLocale(const CtypeLocale&) = delete;
    CtypeLocale& operator=(const CtypeLocale&) = delete;
    bool ok() const { return ok_; }

  private:
    std::string old_;
    bool ok_ = false;
};

// Names the cases of a parameterised test after their `name` field.
struct CaseName {
    template <class Param>
    std::string operator()(const ::testing::TestParamInfo<Param>& p) const {
        return p.param.name;
    }
};

// Shows a case of a parameterised test by its name, not by its bytes.
template <class Case, class = decltype(std::declval<const Case&>().name)>
std::ostream& operator<<(std::ostream& os, const Case& c) {
    return os << c.name;
}

}  // namespace bklink::testing
