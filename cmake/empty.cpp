// Placeholder source for a library folder that has no classes yet.
