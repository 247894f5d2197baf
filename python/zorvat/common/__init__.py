"""zorvat.common"""
