"""zorvat.recorder"""
