"""zorvat.commands"""
