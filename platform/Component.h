// The component base: an owner that frees what it owns, and the design-mode
// state.
//
// A component created with an owner is handed over to it: the owner deletes
// it when the owner itself is destroyed, so such a component comes from new.
// Deleting an owned component earlier is fine; it leaves its owner's list.
//
// Thread rules: a tree of components belongs to one thread (normally the UI
// thread); nothing here is synchronised.
#pragma once

#include <vector>

namespace gander {

class TComponent {
 public:
  // owner may be nullptr. A component starts in its owner's design mode.
  explicit TComponent(TComponent* owner);
  // Deletes every owned component, last-added first, then leaves the owner.
  virtual ~TComponent();

  TComponent(const TComponent&) = delete;
  TComponent& operator=(const TComponent&) = delete;

  TComponent* Owner() const { return FOwner; }
  bool Designing() const { return FDesigning; }
  // Sets the design mode of this component and of everything it owns.
  void SetDesigning(bool designing);
  int ComponentCount() const { return static_cast<int>(FComponents.size()); }
  // Throws std::out_of_range on a bad index.
  TComponent* Components(int index) const;

 private:
  void RemoveComponent(const TComponent* component);
  void DestroyComponents();

  TComponent* FOwner;
  std::vector<TComponent*> FComponents;
  bool FDesigning = false;
};

}  // namespace gander
