"""zorvat.analyzer"""
