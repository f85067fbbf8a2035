// The key under which App hands its state and operations to the views. Views
// inject it, draw from it and call its operations; they keep no state of their own.
export const appKey = Symbol('corvane-app')
