#include "platform/Component.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <string>
#include <vector>

namespace gander {

namespace {

// Records its name in a shared log when destroyed, so order and count show.
class TTracked : public TComponent {
 public:
  TTracked(TComponent* owner, std::string name, std::vector<std::string>& log)
      : TComponent(owner), FName(std::move(name)), FLog(log) {}
  ~TTracked() override { FLog.push_back(FName); }

 private:
  std::string FName;
  std::vector<std::string>& FLog;
};

TEST(ComponentTest, OwnerDestroysOwnedLastAddedFirst) {
  std::vector<std::string> log;
  {
    TTracked owner(nullptr, "owner", log);
    new TTracked(&owner, "a", log);
    new TTracked(&owner, "b", log);
    auto* c = new TTracked(&owner, "c", log);
    new TTracked(c, "c.1", log);
    EXPECT_EQ(owner.ComponentCount(), 3);
    EXPECT_EQ(c->Owner(), &owner);
    EXPECT_EQ(owner.Owner(), nullptr);
  }
  // A component's own destructor body runs before it frees what it owns.
  EXPECT_EQ(log, (std::vector<std::string>{"owner", "c", "c.1", "b", "a"}));
}

TEST(ComponentTest, DeletedComponentLeavesItsOwner) {
  std::vector<std::string> log;
  {
    TTracked owner(nullptr, "owner", log);
    auto* a = new TTracked(&owner, "a", log);
    auto* b = new TTracked(&owner, "b", log);
    auto* c = new TTracked(&owner, "c", log);
    delete b;
    ASSERT_EQ(owner.ComponentCount(), 2);
    EXPECT_EQ(owner.Components(0), a);
    EXPECT_EQ(owner.Components(1), c);
    delete a;
    ASSERT_EQ(owner.ComponentCount(), 1);
    EXPECT_EQ(owner.Components(0), c);
  }
  // Each exactly once: no double delete of the ones deleted early.
  EXPECT_EQ(log, (std::vector<std::string>{"b", "a", "owner", "c"}));
}

TEST(ComponentTest, ComponentsRejectsBadIndex) {
  TComponent owner(nullptr);
  new TComponent(&owner);
  EXPECT_NO_THROW(owner.Components(0));
  EXPECT_THROW(owner.Components(1), std::out_of_range);
  EXPECT_THROW(owner.Components(-1), std::out_of_range);
}

TEST(ComponentTest, DesignModeIsInheritedAndPropagated) {
  TComponent form(nullptr);
  EXPECT_FALSE(form.Designing());
  auto* early = new TComponent(&form);
  auto* nested = new TComponent(early);
  form.SetDesigning(true);
  EXPECT_TRUE(form.Designing());
  EXPECT_TRUE(early->Designing());
  EXPECT_TRUE(nested->Designing());

  // Created while its owner is being designed: in design mode from the start,
  // as the component constructor of a derived class sees it.
  auto* late = new TComponent(&form);
  EXPECT_TRUE(late->Designing());

  nested->SetDesigning(false);
  EXPECT_FALSE(nested->Designing());
  EXPECT_TRUE(early->Designing());

  form.SetDesigning(false);
  EXPECT_FALSE(late->Designing());
  EXPECT_FALSE(early->Designing());
}

}  // namespace

}  // namespace gander
