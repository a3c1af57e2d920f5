#include "platform/Component.h"

#include <algorithm>
#include <stdexcept>
#include <string>

namespace gander {

TComponent::TComponent(TComponent* owner) : FOwner(owner) {
  if (owner != nullptr) {
    owner->FComponents.push_back(this);
    FDesigning = owner->FDesigning;
  }
}

TComponent::~TComponent() {
  DestroyComponents();
  if (FOwner != nullptr) {
    FOwner->RemoveComponent(this);
  }
}

void TComponent::SetDesigning(bool designing) {
  FDesigning = designing;
  for (TComponent* component : FComponents) {
    component->SetDesigning(designing);
  }
}

TComponent* TComponent::Components(int index) const {
  if (index < 0 || index >= ComponentCount()) {
    throw std::out_of_range("TComponent::Components: index " + std::to_string(index) +
                            " out of range (count " + std::to_string(ComponentCount()) + ")");
  }
  return FComponents[index];
}

void TComponent::RemoveComponent(const TComponent* component) {
  auto found = std::find(FComponents.rbegin(), FComponents.rend(), component);
  if (found != FComponents.rend()) {
    FComponents.erase(std::next(found).base());
  }
}

void TComponent::DestroyComponents() {
  while (!FComponents.empty()) {
    TComponent* component = FComponents.back();
    FComponents.pop_back();
    // Already out of the list: its destructor has nothing to leave.
    component->FOwner = nullptr;
    // Ownership was handed over with new; releasing it is this class's job.
    delete component;
  }
}

}  // namespace gander
